// Counts the heap a test binary uses, to check allocation bounds. On glibc
// builds without a sanitizer it replaces malloc itself, so every allocation
// (the OLE stand-in's BSTRs and SAFEARRAYs too) is seen; elsewhere it replaces
// operator new and sees the C++ allocations only (Covers() says which).
//
// Thread safety: counters are atomic; measure from one thread.
#ifndef OVLEN_TESTS_WIRE_COUNTINGALLOCATOR_H_
#define OVLEN_TESTS_WIRE_COUNTINGALLOCATOR_H_

#include <cstddef>

namespace counting_allocator {

enum class Scope { kEverything, kCppOnly };
Scope Covers();

// Live bytes now, and the most live bytes since the last ResetPeak.
long long Live();
long long Peak();
void ResetPeak();

}  // namespace counting_allocator

#endif  // OVLEN_TESTS_WIRE_COUNTINGALLOCATOR_H_
