// The lock, its guard, the lazy singletons and the IUnknown base.
#include <gtest/gtest.h>

#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tools/CriticalSection.h"
#include "tools/Singleton.h"
#include "tools/UnknownImpl.h"

namespace {

using TALQ::Tools::CNQSingleton;
using TALQ::Tools::CriticalSection;
using TALQ::Tools::CSingleton;
using TALQ::Tools::CUnknownImpl;
using TALQ::Tools::MtSafe;

// Puts a lock with its scope guard, two singleton accessors and a reference-counting IUnknown base
// through their paces, mostly under real threads. The threaded tests judge their results only
// after join, when no other thread can still change them. The singleton tests send 8 threads
// through a shared start gate into the first GetInstance call, and each uses its own type tag so
// that their construction counts stay apart. The reference tests learn of deletion through a
// counter that outlives the object.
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
        // fetch_add returns the value before the addition: a thread that is alone inside sees 0,
        // and anything else means two threads overlap.
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  // 8 threads of 2000 rounds give 16000. Increments that ran at the same time could overwrite each
  // other and leave less.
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
  // A recursive lock would let its owner in again even while held, so a second thread has to ask.
  std::thread other([&] {
    if (lock.TryLock()) {
      taken = true;
      lock.Unlock();
    }
  });
  other.join();
  EXPECT_TRUE(taken);
}

TEST(CriticalSectionTest, TryLockFailsWhileHeldElsewhere) {
  CriticalSection lock;
  MtSafe guard(lock);
  // Starts as true, so the test passes only if TryLock really returned false.
  bool taken = true;
  std::thread other([&] { taken = lock.TryLock(); });
  other.join();
  EXPECT_FALSE(taken);
}

// Slow to build, so that concurrent first uses overlap.
template <int Tag>
struct SlowToBuild {
  // Each Tag instantiates its own counter, so the tests using tags 1 and 2 can both expect exactly
  // 1.
  static inline std::atomic<int> constructed{0};
  SlowToBuild() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    constructed.fetch_add(1);
  }
  int value = 42;
};

// Returns the pointer that get gave to each of 8 threads. Each thread counts itself in ready and
// yields until all have arrived, so the calls start close together. The vector has its full size
// beforehand and each thread writes its own element, so no lock is needed.
template <class Get>
std::vector<const void*> FromManyThreads(Get get) {
  constexpr int kThreads = 8;
  std::vector<const void*> seen(kThreads, nullptr);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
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
  // A copy would still hold the initial 42 on the next call; reading 7 shows shared state.
  a.value = 7;
  EXPECT_EQ(CNQSingleton<T>::GetInstance().value, 7);
}

// {8C2A9F14-5B3D-4E61-A7C0-1D2E3F405162}
const IID kIidProbe = {0x8C2A9F14, 0x5B3D, 0x4E61, {0xA7, 0xC0, 0x1D, 0x2E, 0x3F, 0x40, 0x51, 0x62}};
// {8C2A9F15-5B3D-4E61-A7C0-1D2E3F405162}
const IID kIidOther = {0x8C2A9F15, 0x5B3D, 0x4E61, {0xA7, 0xC0, 0x1D, 0x2E, 0x3F, 0x40, 0x51, 0x62}};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// The protected, non-virtual destructor stops callers from deleting through the interface; Release
// is their way to end an object.
class IProbe : public IUnknown {
 public:
  virtual int Value() const = 0;

 protected:
  ~IProbe() = default;
};
#pragma GCC diagnostic pop

// Counts its destructions, so that a test sees the last Release delete it.
class Probe final : public CUnknownImpl<IProbe, kIidProbe> {
 public:
  explicit Probe(std::atomic<int>* destroyed) : m_destroyed(destroyed) {}
  int Value() const override { return 7; }

 private:
  // Private, so outside code can neither delete a Probe nor put one on the stack.
  ~Probe() override { m_destroyed->fetch_add(1); }
  std::atomic<int>* m_destroyed;
};

TEST(UnknownImplTest, AnswersIUnknownAndItsInterfaceOnlyAndCountsReferences) {
  std::atomic<int> destroyed{0};
  IProbe* probe = new Probe(&destroyed);
  void* unknown = nullptr;
  ASSERT_EQ(probe->QueryInterface(IID_IUnknown, &unknown), S_OK);
  EXPECT_EQ(unknown, static_cast<void*>(probe));
  void* same = nullptr;
  ASSERT_EQ(probe->QueryInterface(kIidProbe, &same), S_OK);
  EXPECT_EQ(static_cast<IProbe*>(same)->Value(), 7);
  // Starts non-null, so the check below shows that a failed query clears the output.
  void* other = &destroyed;
  EXPECT_EQ(probe->QueryInterface(kIidOther, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(probe->QueryInterface(kIidProbe, nullptr), E_POINTER);
  // The creator's reference and the two that QueryInterface gave.
  EXPECT_EQ(probe->AddRef(), 4u);
  EXPECT_EQ(probe->Release(), 3u);
  // These two calls take the count from 3 to 1, so the object must still be alive afterwards.
  static_cast<IUnknown*>(unknown)->Release();
  static_cast<IUnknown*>(same)->Release();
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(probe->Release(), 0u);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(UnknownImplTest, ReferencesFromManyThreadsDeleteOnce) {
  std::atomic<int> destroyed{0};
  IProbe* probe = new Probe(&destroyed);
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Taken before the thread starts, so the count can't reach zero early when the creator's
    // reference goes first.
    probe->AddRef();  // one reference per thread, dropped on that thread
    threads.emplace_back([probe] {
      for (int i = 0; i < 2000; ++i) {
        probe->AddRef();
        probe->Release();
      }
      probe->Release();
    });
  }
  // Threads may still be running here; whichever Release comes last deletes the object.
  probe->Release();  // the creator's
  for (auto& t : threads) t.join();
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
