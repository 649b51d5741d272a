/*
 * Records the traffic of connections in a file and reads such a file back. Traced wraps a
 * connection so that its sent frames, received frames and closing pass through a shared
 * TraceWriter, while the other calls go straight to the inner connection. After the leading magic,
 * each record is a big-endian time (8 bytes), direction (1), connection number (4) and length (4),
 * then the bytes themselves. WriteLocked and TraceReader::Next both spell out this layout and must
 * change together. The writer's lock keeps records whole when several connections or threads share
 * it.
 */
#include "trace/WireTrace.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "ipc/LocalChannel.h"
#include "wire/Frame.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ovlen::trace {

namespace {

// Fills from the last byte backwards, dropping bits that do not fit: 258 in 4 bytes becomes 00 00
// 01 02.
void PutBig(uint64_t value, int bytes, char* out) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

// Takes unsigned bytes, because a negative plain char would be sign-extended and overwrite the
// higher bytes with ones.
uint64_t GetBig(const unsigned char* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

// Wall-clock time, so that traces can show a time of day; it may step back between records when
// the clock is set.
uint64_t NowMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Records what passes through the connection it wraps; everything else is
// passed on unchanged.
class TracedConnection final : public ipc::Connection {
 public:
  TracedConnection(std::shared_ptr<ipc::Connection> inner, std::shared_ptr<TraceWriter> writer, uint32_t number)
      : m_inner(std::move(inner)), m_writer(std::move(writer)), m_number(number) {}

  void Start(FrameHandler onFrame, CloseHandler onClose) override {
    // The handlers hold the writer and number themselves instead of `this`, so they stay usable
    // even if the inner connection outlives the wrapper.
    m_inner->Start(
        [writer = m_writer, number = m_number, onFrame = std::move(onFrame)](std::string_view body) {
          // Recorded before the handler runs, so that whatever the handler sends in reply comes
          // later in the trace.
          writer->Record(Direction::kReceived, number, body);
          onFrame(body);
        },
        [writer = m_writer, number = m_number, onClose = std::move(onClose)](const std::string& why) {
          writer->Record(Direction::kNote, number, "closed" + (why.empty() ? std::string() : ": " + why));
          onClose(why);
        });
  }
  bool Send(std::string frames) override {
    // Recorded first, so that an answer is never traced before its request.
    m_writer->RecordFrames(m_number, frames);
    // `frames` is moved away here, so the recording has to be finished by now.
    if (m_inner->Send(std::move(frames))) return true;
    // The frames are already in the file and cannot be taken back, so a note corrects the record.
    // Records of other threads may lie between the two.
    m_writer->Record(Direction::kNote, m_number, "the frames above were not sent: the connection is closing");
    return false;
  }
  bool SendBatched(std::string frames) override {
    m_writer->RecordFrames(m_number, frames);
    // Keeps the order used in Send: record, hand over, then note a refusal.
    if (m_inner->SendBatched(std::move(frames))) return true;
    m_writer->Record(Direction::kNote, m_number, "the frames above were not sent: the connection is closing");
    return false;
  }
  void Close() override { m_inner->Close(); }
  void CloseAfterWrites() override { m_inner->CloseAfterWrites(); }
  uint32_t PeerPid() const override { return m_inner->PeerPid(); }
  void SetMaxFrameBytes(uint32_t maxFrameBytes) override { m_inner->SetMaxFrameBytes(maxFrameBytes); }
  void HoldReading(bool hold) override { m_inner->HoldReading(hold); }
  void Dispatch(std::function<void()> fn) override { m_inner->Dispatch(std::move(fn)); }
  bool SetBurstHandler(BurstHandler onBurstEnd) override { return m_inner->SetBurstHandler(std::move(onBurstEnd)); }
  ipc::ConnectionFigures Figures() const override { return m_inner->Figures(); }
  // The writer takes records from any thread, so the wrapper writes off its
  // strand whenever the connection it wraps does.
  bool WritesOffItsStrand() const override { return m_inner->WritesOffItsStrand(); }

 private:
  const std::shared_ptr<ipc::Connection> m_inner;
  const std::shared_ptr<TraceWriter> m_writer;
  const uint32_t m_number;
};

}  // namespace

// Takes over `file`, which the destructor closes.
TraceWriter::TraceWriter(std::FILE* file, std::string path, uint64_t maxBytes)
    : m_file(file), m_path(std::move(path)), m_maxBytes(maxBytes) {}

TraceWriter::~TraceWriter() {
  if (m_file != nullptr) std::fclose(m_file);
}

std::shared_ptr<TraceWriter> TraceWriter::Open(const std::string& path, uint64_t maxBytes, std::string* why) {
  std::string name;
  for (size_t i = 0; i < path.size(); ++i) {
    // "%p" becomes the process id, so processes given the same path write separate files: "t-%p"
    // in process 42 opens "t-42". A '%' before another character is kept.
    if (path[i] == '%' && i + 1 < path.size() && path[i + 1] == 'p') {
      name += std::to_string(GetCurrentProcessId());
      ++i;
    } else {
      name += path[i];
    }
  }
#if defined(_WIN32)
  std::FILE* file = std::fopen(name.c_str(), "wb");
#else
  // Frames carry the user's data: the file is the user's alone (0600).
  std::FILE* file = nullptr;
  // An earlier trace of the same name is emptied, and the descriptor is not passed on to programs
  // started with exec.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // The mode given to open counts only when the file is created; fchmod also narrows one that
    // already existed. After a successful fdopen the stream owns the descriptor, so it is closed
    // by hand only on failure.
    if (::fchmod(fd, 0600) == 0) file = ::fdopen(fd, "wb");
    if (file == nullptr) ::close(fd);
  }
#endif
  if (file == nullptr) {
    *why = "cannot open " + name + " for writing";
    return nullptr;
  }
  // Flushed at once, so that an unwritable file is reported here and a trace without records still
  // has its whole header.
  if (std::fwrite(kMagic, 1, kMagicBytes, file) != kMagicBytes || std::fflush(file) != 0) {
    std::fclose(file);
    *why = "cannot write " + name;
    return nullptr;
  }
  std::shared_ptr<TraceWriter> writer(new TraceWriter(file, name, maxBytes));
  {
    TALQ::Tools::LockGuard lock(writer->m_lock);  // not shared yet; taken for the analysis
    writer->m_written = kMagicBytes;
  }
  return writer;
}

uint32_t TraceWriter::NewConnection(std::string_view what) {
  uint32_t number = 0;
  {
    TALQ::Tools::LockGuard lock(m_lock);
    number = ++m_connections;
  }
  // Outside the scope above, because Record takes m_lock itself.
  Record(Direction::kNote, number, "connection " + std::string(what));
  return number;
}

void TraceWriter::Record(Direction direction, uint32_t connection, std::string_view bytes) {
  TALQ::Tools::LockGuard lock(m_lock);
  WriteLocked(direction, connection, bytes);
}

// Splits a buffer of back-to-back frames and records each body without its header. The lock is
// held throughout, so frames sent together stay together in the trace.
void TraceWriter::RecordFrames(uint32_t connection, std::string_view frames) {
  TALQ::Tools::LockGuard lock(m_lock);
  while (!frames.empty()) {
    if (frames.size() < wire::kFrameHeaderBytes) break;
    const uint32_t length = wire::ReadFrameHeader(frames.data());
    // The size test above makes this subtraction safe from wrapping. A zero length, or one larger
    // than what is left, ends the splitting.
    if (length == 0 || length > frames.size() - wire::kFrameHeaderBytes) break;
    WriteLocked(Direction::kSent, connection, frames.substr(wire::kFrameHeaderBytes, length));
    frames.remove_prefix(wire::kFrameHeaderBytes + length);
  }
  // A remainder that is not a whole frame is recorded as it stands, with any header bytes it has,
  // so it still appears in the trace.
  if (!frames.empty()) WriteLocked(Direction::kSent, connection, frames);
}

// The caller must hold m_lock.
void TraceWriter::WriteLocked(Direction direction, uint32_t connection, std::string_view bytes) {
  if (m_stopped) return;
  constexpr std::string_view kStopNote = "trace bound reached: later frames are not recorded";
  const uint64_t need = kRecordHeaderBytes + bytes.size();
  // Room for the stop note is kept free at every record, so the note still fits under the bound
  // when a record no longer does. That record is replaced by the note, and m_stopped silences all
  // later ones.
  if (m_written + need + kRecordHeaderBytes + kStopNote.size() > m_maxBytes) {
    m_stopped = true;
    direction = Direction::kNote;
    connection = 0;
    bytes = kStopNote;
  }
  char header[kRecordHeaderBytes];
  PutBig(NowMicros(), 8, header);
  header[8] = static_cast<char>(direction);
  PutBig(connection, 4, header + 9);
  PutBig(bytes.size(), 4, header + 13);
  // Flushed per record, so that a trace of a process that dies is whole up
  // to its last frame.
  if (std::fwrite(header, 1, sizeof header, m_file) != sizeof header ||
      std::fwrite(bytes.data(), 1, bytes.size(), m_file) != bytes.size() || std::fflush(m_file) != 0) {
    // A failed write may leave part of a record behind; anything appended after it would be read
    // at the wrong place, so recording ends for good.
    m_stopped = true;
    return;
  }
  // Uses the current size of `bytes`, not `need`, since the stop note may have taken the place of
  // the record.
  m_written += kRecordHeaderBytes + bytes.size();
}

std::shared_ptr<TraceWriter> FromEnvironment() {
  // Initialized once, on the first call, even with several threads. Later changes to the
  // environment have no effect, and a failed open is not retried.
  static const std::shared_ptr<TraceWriter> writer = []() -> std::shared_ptr<TraceWriter> {
    const char* path = std::getenv(kTraceEnvironmentVariable);
    if (path == nullptr || *path == '\0') return nullptr;
    uint64_t maxBytes = kDefaultMaxTraceBytes;
    if (const char* mib = std::getenv(kTraceMaxEnvironmentVariable)) {
      char* end = nullptr;
      const long value = std::strtol(mib, &end, 10);
      // Text that is not a whole number from 1 to 65536 leaves the default in place. The value is
      // in MiB, so 64 gives 67108864 bytes; it is widened before multiplying because long has 32
      // bits on Windows.
      if (end != mib && *end == '\0' && value >= 1 && value <= 65536) maxBytes = uint64_t(value) * 1024 * 1024;
    }
    std::string why;
    auto opened = TraceWriter::Open(path, maxBytes, &why);
    if (!opened) std::fprintf(stderr, "OVLEN_RPC_TRACE: %s; no trace is recorded\n", why.c_str());
    return opened;
  }();
  return writer;
}

std::shared_ptr<ipc::Connection> Traced(std::shared_ptr<ipc::Connection> inner, std::shared_ptr<TraceWriter> writer,
                                        std::string_view what) {
  // `writer` must not be null, so a caller has to check the result of FromEnvironment first. The
  // number is taken before `writer` is moved from.
  const uint32_t number = writer->NewConnection(what);
  return std::make_shared<TracedConnection>(std::move(inner), std::move(writer), number);
}

TraceReader::~TraceReader() {
  if (m_file != nullptr) std::fclose(m_file);
}

bool TraceReader::Open(const std::string& path, std::string* why) {
  m_file = std::fopen(path.c_str(), "rb");
  if (m_file == nullptr) {
    *why = "cannot open " + path;
    return false;
  }
  char magic[kMagicBytes];
  const size_t got = std::fread(magic, 1, kMagicBytes, m_file);
  if (got != kMagicBytes || std::string_view(magic, kMagicBytes) != kMagic) {
    // A file cut inside its header still starts as a trace does.
    const bool cut = got > 0 && got < kMagicBytes && std::string_view(kMagic, got) == std::string_view(magic, got);
    *why = path + (cut ? " is a wire trace cut short in its header" : " is not a wire trace");
    return false;
  }
  // Counted along by hand, only to say in messages where a damaged record starts.
  m_offset = kMagicBytes;
  return true;
}

// Returns false with an empty `why` at the proper end, and with a message for a damaged record. In
// the second case `record` may be partly filled and must not be used.
bool TraceReader::Next(TraceRecord* record, std::string* why) {
  why->clear();
  // Where the record starts, for the message of a damaged one.
  const auto damaged = [&](const std::string& what) {
    *why = "record " + std::to_string(m_records + 1) + " (at byte " + std::to_string(m_offset) + "): " + what;
    return false;
  };
  unsigned char header[kRecordHeaderBytes];
  const size_t got = std::fread(header, 1, sizeof header, m_file);
  // No bytes at a record boundary is the normal end, so `why` stays empty.
  if (got == 0) return false;
  if (got != sizeof header) {
    return damaged("cut short: " + std::to_string(got) + " of its " + std::to_string(kRecordHeaderBytes) +
                   " header bytes (the file ends there)");
  }
  record->micros = GetBig(header, 8);
  record->direction = static_cast<Direction>(header[8]);
  record->connection = static_cast<uint32_t>(GetBig(header + 9, 4));
  const uint32_t length = static_cast<uint32_t>(GetBig(header + 13, 4));
  if (record->direction != Direction::kSent && record->direction != Direction::kReceived &&
      record->direction != Direction::kNote) {
    return damaged("no direction 'S', 'R' or 'N' (damaged)");
  }
  // Checked before the resize, so a damaged length cannot ask for up to 4 GiB. The header size is
  // added because RecordFrames may store a remainder together with its header.
  if (length > wire::kMaxFrameBytes + wire::kFrameHeaderBytes) {
    return damaged("a length of " + std::to_string(length) + " bytes (damaged)");
  }
  record->bytes.resize(length);
  const size_t read = length > 0 ? std::fread(record->bytes.data(), 1, length, m_file) : 0;
  if (read != length) {
    return damaged("cut short: " + std::to_string(read) + " of its " + std::to_string(length) +
                   " bytes (the file ends there)");
  }
  // Advanced only after a whole record, so the message for a damaged one names the byte where it
  // starts.
  m_offset += kRecordHeaderBytes + length;
  ++m_records;
  return true;
}

}  // namespace ovlen::trace
