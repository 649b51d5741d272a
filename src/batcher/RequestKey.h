// The key of a caller's identifier in the current process. The key layout
// itself is public: OvlenTypes.h.
#ifndef OVLEN_BATCHER_REQUESTKEY_H_
#define OVLEN_BATCHER_REQUESTKEY_H_

#include <windows.h>

#include "OvlenTypes.h"

// The key of (type, identifier) in the current process.
RequestKey MakeRequestKey(TALQ::EFunctionType type, LONG identifier);

#endif  // OVLEN_BATCHER_REQUESTKEY_H_
