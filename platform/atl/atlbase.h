// ATL subset: CAtlException/AtlThrow, CComPtr, CComBSTR and CComVariant.
// Header-only; builds over the Windows SDK (mingw-w64) and over the stand-in.
// Unless _ATL_NO_AUTOMATIC_NAMESPACE is defined, namespace ATL is made visible
// globally, as real ATL does.
#ifndef OVLEN_ATL_ATLBASE_H_
#define OVLEN_ATL_ATLBASE_H_

#include "atldef.h"
#include "atlexcept.h"

#ifndef _ATL_NO_AUTOMATIC_NAMESPACE
using namespace ATL;
#endif

#include "atlcomcli.h"

#endif  // OVLEN_ATL_ATLBASE_H_
