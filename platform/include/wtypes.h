// Stand-in for the Windows SDK's <wtypes.h>.
#pragma once
#include "winapi/wintypes.h"
#include "winapi/oleauto.h"
