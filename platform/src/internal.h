// Shared internals of the stand-in's translation units.
#ifndef OVLEN_WINAPI_INTERNAL_H_
#define OVLEN_WINAPI_INTERNAL_H_

#include "ovlen_standin.h"

namespace ovlen::standin::internal {

// The process id fixed by SetProcessIdForTesting, or 0.
DWORD FixedProcessId();

}  // namespace ovlen::standin::internal

#endif  // OVLEN_WINAPI_INTERNAL_H_
