// The HRESULT of the exception being handled, for the edges that must not let
// one pass (threads' loops, the window procedure, the transport's callbacks):
// a CAtlException's own code, E_OUTOFMEMORY for std::bad_alloc, `otherwise`
// for anything else.
//
// Thread safety: a pure function of the caller's exception.
#ifndef TALQ_TOOLS_EXCEPTIONRESULT_H_
#define TALQ_TOOLS_EXCEPTIONRESULT_H_

#include <windows.h>
#include <atlbase.h>

#include <new>

namespace TALQ::Tools {

// REQUIRES: called inside a catch handler.
inline HRESULT CurrentExceptionResult(HRESULT otherwise) noexcept {
  try {
    throw;
  } catch (const CAtlException& e) {
    return static_cast<HRESULT>(e);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return otherwise;
  }
}

}  // namespace TALQ::Tools

#endif  // TALQ_TOOLS_EXCEPTIONRESULT_H_
