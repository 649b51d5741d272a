// Stand-in for the Windows SDK's <objbase.h>.
#pragma once
#include "winapi/wintypes.h"
#include "winapi/oleauto.h"
