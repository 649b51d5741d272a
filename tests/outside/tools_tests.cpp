// The lock, its guard and the lazy singletons.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tools/CriticalSection.h"
#include "tools/Singleton.h"

namespace {

using TALQ::Tools::CNQSingleton;
using TALQ::Tools::CriticalSection;
using TALQ::Tools::CSingleton;
using TALQ::Tools::MtSafe;

TEST(CriticalSectionTest, GuardExcludesOtherThreads) {
  CriticalSection lock(4000);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long counter = 0;  // plain: only the lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        MtSafe guard(lock);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 8 * 2000);
}

TEST(CriticalSectionTest, GuardUnlocksWhenScopeIsLeftByException) {
  CriticalSection lock;
  EXPECT_THROW(
      {
        MtSafe guard(lock);
        throw std::runtime_error("leave");
      },
      std::runtime_error);
  // Another thread can take the lock now.
  bool taken = false;
  std::thread other([&] {
    taken = lock.TryLock();
    if (taken) lock.Unlock();
  });
  other.join();
  EXPECT_TRUE(taken);
}

TEST(CriticalSectionTest, TryLockFailsWhileHeldElsewhere) {
  CriticalSection lock;
  MtSafe guard(lock);
  bool taken = true;
  std::thread other([&] { taken = lock.TryLock(); });
  other.join();
  EXPECT_FALSE(taken);
}

// Slow to build, so that concurrent first uses overlap.
template <int Tag>
struct SlowToBuild {
  static inline std::atomic<int> constructed{0};
  SlowToBuild() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    constructed.fetch_add(1);
  }
  int value = 42;
};

template <class Get>
std::vector<const void*> FromManyThreads(Get get) {
  constexpr int kThreads = 8;
  std::vector<const void*> seen(kThreads, nullptr);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      seen[t] = get();
    });
  }
  for (auto& t : threads) t.join();
  return seen;
}

TEST(SingletonTest, ConcurrentFirstUseBuildsOneInstance) {
  using T = SlowToBuild<1>;
  const auto seen = FromManyThreads([] { return static_cast<const void*>(CSingleton<T>::GetInstance()); });
  EXPECT_EQ(T::constructed.load(), 1);
  for (const void* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(CSingleton<T>::GetInstance()->value, 42);
}

TEST(SingletonTest, NQSingletonGivesReferencesToOneInstance) {
  using T = SlowToBuild<2>;
  const auto seen = FromManyThreads([] { return static_cast<const void*>(&CNQSingleton<T>::GetInstance()); });
  EXPECT_EQ(T::constructed.load(), 1);
  for (const void* p : seen) EXPECT_EQ(p, seen[0]);
  T& a = CNQSingleton<T>::GetInstance();
  a.value = 7;
  EXPECT_EQ(CNQSingleton<T>::GetInstance().value, 7);
}

}  // namespace
