// Stand-in for the Windows SDK's <oleidl.h>.
#pragma once
#include "winapi/wintypes.h"
#include "winapi/oleauto.h"
