// The daemon's refusals of part of a send, as the local transport keeps
// them: each is counted with its rows and its text kept as the last one for
// the figures; a line is due at most once a second, and the refusals in
// between are counted into the next line. The connection is not touched:
// the transport logs the lines and asks for the figures.
//
// Thread safety: any thread. Its own lock is never held with another: the
// transport calls it without its own.
#ifndef OVLEN_RPC_IMPL_REFUSALNOTICES_H_
#define OVLEN_RPC_IMPL_REFUSALNOTICES_H_

#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <string>

#include "rpc/RpcTransport.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"

namespace OvlenRpc {

class RefusalNotices {
 public:
  // Counts one refusal of the send `name`, whose payload is {VT_UI8 rows,
  // VT_UI8 lowest key, VT_UI8 highest key, VT_BSTR why} (one of another
  // shape counts as one row). `nowMs`: a steady clock's milliseconds.
  // Returns the line to log now; empty when none is due or none could be
  // made.
  std::wstring Count(const std::wstring& name, const VARIANT& payload, int64_t nowMs);

  // The counts and the last refusal's text into `figures`.
  void AddTo(TransportFigures* figures) const;

 private:
  mutable TALQ::Tools::Mutex m_lock;
  uint64_t m_refusals OVLEN_GUARDED_BY(m_lock) = 0;
  uint64_t m_rowsRefused OVLEN_GUARDED_BY(m_lock) = 0;
  std::wstring m_lastRefusal OVLEN_GUARDED_BY(m_lock);
  int64_t m_lastLogMs OVLEN_GUARDED_BY(m_lock) = 0;  // 0: no line yet
  // Those since the last line.
  uint64_t m_unloggedRefusals OVLEN_GUARDED_BY(m_lock) = 0;
  uint64_t m_unloggedRows OVLEN_GUARDED_BY(m_lock) = 0;
};

}  // namespace OvlenRpc

#endif  // OVLEN_RPC_IMPL_REFUSALNOTICES_H_
