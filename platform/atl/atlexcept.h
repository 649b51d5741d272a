// CAtlException and AtlThrow of the ATL subset.
#ifndef OVLEN_ATL_ATLEXCEPT_H_
#define OVLEN_ATL_ATLEXCEPT_H_

#include "atldef.h"

namespace ATL {

// The exception ATL raises for a failed HRESULT (for example E_OUTOFMEMORY
// when a string or VARIANT cannot be allocated).
class CAtlException {
 public:
  CAtlException() noexcept : m_hr(E_FAIL) {}
  CAtlException(HRESULT hr) noexcept : m_hr(hr) {}  // NOLINT: implicit as in ATL
  operator HRESULT() const noexcept { return m_hr; }

  HRESULT m_hr;
};

[[noreturn]] ATL_NOINLINE inline void AtlThrow(HRESULT hr) { throw CAtlException(hr); }

}  // namespace ATL

#ifndef ATLENSURE_THROW
#define ATLENSURE_THROW(expr, hr)    \
  do {                               \
    if (!(expr)) ::ATL::AtlThrow(hr); \
  } while (0)
#endif
#ifndef ATLENSURE
#define ATLENSURE(expr) ATLENSURE_THROW(expr, E_FAIL)
#endif

#endif  // OVLEN_ATL_ATLEXCEPT_H_
