/*
 * Counts the CPUs open to the caller from the set bits of an affinity mask.
 */
#include "rpc/SpinPolicy.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#endif

namespace OvlenRpc {

unsigned CpusAvailable() {
#if defined(_WIN32)
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  unsigned count = 0;
  // Each turn clears the lowest set bit: 1011 becomes 1010, 1000, 0, giving 3.
  for (; process != 0; process &= process - 1) ++count;
  return count;
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
#endif
}

}  // namespace OvlenRpc
