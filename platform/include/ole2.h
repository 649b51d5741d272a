// Stand-in for the Windows SDK's <ole2.h>.
#pragma once
#include "winapi/wintypes.h"
#include "winapi/oleauto.h"
