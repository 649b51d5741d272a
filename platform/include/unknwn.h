// Stand-in for the Windows SDK's <unknwn.h>.
#pragma once
#include "winapi/wintypes.h"
#include "winapi/oleauto.h"
