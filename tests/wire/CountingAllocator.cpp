/*
 * Keeps a running total of live heap bytes and its highest point by hooking the allocation
 * functions. Each hook adds the block's usable size after allocating and subtracts the same
 * measure before freeing, so the two balance without a header on the block. The preprocessor picks
 * one of two sets of hooks: the C malloc family, or operator new and delete. To measure a piece of
 * code, call ResetPeak, note Live, run the code and compare Peak with the noted value.
 */
#include "CountingAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Sanitizers bring their own malloc, so replacing it here would get in their way. Clang reports
// them through __has_feature, GCC through the macros tested below.
#define COUNTING_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define COUNTING_SANITIZED 1
#endif
#if defined(__GLIBC__) && !defined(COUNTING_SANITIZED)
#define COUNTING_MALLOC 1
#include <malloc.h>
#endif
#if defined(_WIN32) || defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// Signed: a block the runtime allocated around the counter (aligned forms, a
// DLL's own operator new) may be freed through it.
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void Add(size_t bytes) {
  const auto n = static_cast<long long>(bytes);
  // fetch_add returns the old total, so adding n gives the total including this block. With 100
  // live and a peak of 120, Add(50) yields 150 and raises the peak.
  const long long now = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  long long peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `peak`, so the loop ends once this thread has stored its total or
  // another has stored one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void Sub(size_t n) { g_live.fetch_sub(static_cast<long long>(n), std::memory_order_relaxed); }

}  // namespace

namespace counting_allocator {

#if defined(COUNTING_MALLOC)
Scope Covers() { return Scope::kEverything; }
#else
Scope Covers() { return Scope::kCppOnly; }
#endif
long long Live() { return g_live.load(std::memory_order_relaxed); }
long long Peak() { return g_peak.load(std::memory_order_relaxed); }
// Starts from the live total, not zero, as blocks already held still count.
void ResetPeak() { g_peak.store(Live(), std::memory_order_relaxed); }

}  // namespace counting_allocator

#if defined(COUNTING_MALLOC)
// glibc lets a program replace malloc, calloc, realloc and free; the
// originals stay reachable as __libc_*.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

// The hooks must not allocate themselves, or they would call back into malloc without end; Add and
// Sub touch only atomics.
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  if (p != nullptr) Add(malloc_usable_size(p));
  return p;
}
void* calloc(size_t count, size_t n) {
  void* p = __libc_calloc(count, n);
  if (p != nullptr) Add(malloc_usable_size(p));
  return p;
}
void* realloc(void* old, size_t n) {
  // Read first, because the old block may be gone after the call.
  const size_t before = old != nullptr ? malloc_usable_size(old) : 0;
  void* p = __libc_realloc(old, n);
  if (p != nullptr) {
    Sub(before);
    Add(malloc_usable_size(p));
  } else if (n == 0) {
    // A null result for size 0 means glibc freed the old block. For any other size it means
    // failure: the old block is still live and the total stays as it is.
    Sub(before);
  }
  return p;
}
void free(void* p) {
  if (p == nullptr) return;
  Sub(malloc_usable_size(p));
  __libc_free(p);
}
}
#else
// The C++ allocations, sized by the C runtime so that no header is needed.
namespace {
size_t UsableSize(void* p) {
#if defined(_WIN32)
  return _msize(p);
#else
  return malloc_usable_size(p);
#endif
}
void* Allocate(size_t n) {
  // operator new must return a non-null pointer even for size 0, while malloc(0) may return null,
  // so one byte is requested.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) Add(UsableSize(p));
  return p;
}
void Release(void* p) {
  if (p == nullptr) return;
  Sub(UsableSize(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
// The size passed in is ignored: Add counted the usable size, which can be larger, and Release has
// to subtract the same amount.
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
#endif
