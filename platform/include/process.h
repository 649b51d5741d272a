// Stand-in for the C runtime's <process.h>: _beginthreadex and friends.
#pragma once
#include "winapi/wintypes.h"
#include "winapi/kernel.h"
