// Stand-in for the Windows SDK's <oaidl.h>.
#pragma once
#include "winapi/wintypes.h"
#include "winapi/oleauto.h"
