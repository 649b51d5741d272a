// The wire trace: a file of every frame a process sends and receives on its
// daemon connections (time, direction, connection, the frame body as it
// travelled), for finding out why a client and a daemon disagree. The RPC
// library records when OVLEN_RPC_TRACE names a file; ovlen-daemon with
// --trace FILE; ovlen-trace prints a trace decoded.
//
// File layout (integers big-endian): the 8 bytes "OVLTRC1\n", then records of
//   u64 microseconds since the Unix epoch (system clock)
//   u8  direction: 'S' sent, 'R' received, 'N' a note (UTF-8 text)
//   u32 connection number (1, 2, ... in the order they were traced)
//   u32 length, then that many bytes
// Bound: the file stops growing at maxBytes (kDefaultMaxTraceBytes, 64 MiB,
// unless OVLEN_RPC_TRACE_MAX_MIB says otherwise); a note says so, and later
// frames are not recorded. "%p" in the file name becomes the process id.
//
// Tracing costs nothing when off: only a traced connection (Traced) is
// wrapped, so an untraced one takes no extra branch per frame.
//
// Thread safety: a TraceWriter may be used from any thread (one lock per
// record); a TraceReader belongs to one thread.
#ifndef OVLEN_TRACE_WIRETRACE_H_
#define OVLEN_TRACE_WIRETRACE_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"

namespace ovlen::ipc {
class Connection;
}  // namespace ovlen::ipc

namespace ovlen::trace {

inline constexpr char kTraceEnvironmentVariable[] = "OVLEN_RPC_TRACE";
inline constexpr char kTraceMaxEnvironmentVariable[] = "OVLEN_RPC_TRACE_MAX_MIB";
inline constexpr uint64_t kDefaultMaxTraceBytes = uint64_t{64} * 1024 * 1024;
inline constexpr char kMagic[] = "OVLTRC1\n";
inline constexpr size_t kMagicBytes = 8;
inline constexpr size_t kRecordHeaderBytes = 17;

enum class Direction : char { kSent = 'S', kReceived = 'R', kNote = 'N' };

class TraceWriter {
 public:
  // Creates (truncates) `path` ("%p" replaced by the process id); null with
  // *why when it cannot be opened.
  static std::shared_ptr<TraceWriter> Open(const std::string& path, uint64_t maxBytes, std::string* why);
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // A number for a new connection, with a note naming it.
  uint32_t NewConnection(std::string_view what);
  // One frame body (or note). Dropped once the bound is reached.
  void Record(Direction direction, uint32_t connection, std::string_view bytes);
  // Whole frames (headers and bodies, as queued for writing): one record per
  // body; bytes that are not whole frames are recorded as they are.
  void RecordFrames(uint32_t connection, std::string_view frames);
  const std::string& Path() const { return m_path; }

 private:
  TraceWriter(std::FILE* file, std::string path, uint64_t maxBytes);
  void WriteLocked(Direction direction, uint32_t connection, std::string_view bytes) OVLEN_REQUIRES(m_lock);

  TALQ::Tools::Mutex m_lock;
  std::FILE* m_file OVLEN_GUARDED_BY(m_lock);  // owned
  const std::string m_path;
  const uint64_t m_maxBytes;
  uint64_t m_written OVLEN_GUARDED_BY(m_lock) = 0;
  bool m_stopped OVLEN_GUARDED_BY(m_lock) = false;
  uint32_t m_connections OVLEN_GUARDED_BY(m_lock) = 0;
};

// The process-wide writer OVLEN_RPC_TRACE asks for, opened on first use;
// null when the variable is unset or the file cannot be opened (said once on
// standard error).
std::shared_ptr<TraceWriter> FromEnvironment();

// A connection that records what passes through `inner` into `writer`.
// `what` names it in the trace (e.g. "client of svc").
std::shared_ptr<ipc::Connection> Traced(std::shared_ptr<ipc::Connection> inner, std::shared_ptr<TraceWriter> writer,
                                        std::string_view what);

struct TraceRecord {
  uint64_t micros = 0;
  Direction direction = Direction::kNote;
  uint32_t connection = 0;
  std::string bytes;
};

class TraceReader {
 public:
  TraceReader() = default;
  ~TraceReader();
  TraceReader(const TraceReader&) = delete;
  TraceReader& operator=(const TraceReader&) = delete;
  bool Open(const std::string& path, std::string* why);
  // The next record: true; false at the end (why empty) or on a damaged or
  // cut file (why names the record, where it starts and what is wrong).
  bool Next(TraceRecord* record, std::string* why);

 private:
  std::FILE* m_file = nullptr;
  uint64_t m_offset = 0;   // where the next record starts
  uint64_t m_records = 0;  // records read
};

}  // namespace ovlen::trace

#endif  // OVLEN_TRACE_WIRETRACE_H_
