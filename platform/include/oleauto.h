// Stand-in for the Windows SDK's <oleauto.h>.
#pragma once
#include "winapi/wintypes.h"
#include "winapi/oleauto.h"
