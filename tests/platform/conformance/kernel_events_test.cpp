// Events, waits and handle validity, against the Windows API only.
#include <windows.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "conformance/kernel_test_support.h"

namespace {

using conformance::Thread;
using conformance::UniqueHandle;

// Exercises events and the two wait calls through what a caller can observe: return codes, last
// errors and whether a signal is left afterwards. Waits with a zero timeout serve as probes of the
// state, but on an auto-reset event a successful probe also uses up the signal. Names carry the
// process id, so test processes running side by side don't share objects. Where a test needs a
// second thread, the helper's destructor joins it, so leaving the inner scope guarantees that the
// results are final.
std::wstring EventName(const wchar_t* stem) { return conformance::UniqueName(stem); }

TEST(NamedEvents, SameNameOpensTheSameObject) {
  const std::wstring name = EventName(L"same");
  // A leftover value is planted so that the check below shows creation itself resetting the last
  // error to success.
  SetLastError(12345);
  UniqueHandle first(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  ASSERT_NE(first.get(), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

  UniqueHandle second(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  ASSERT_NE(second.get(), nullptr);
  // The call succeeds even though nothing new was created; only the last error tells the two
  // outcomes apart.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_NE(first.get(), second.get());

  UniqueHandle opened(OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str()));
  ASSERT_NE(opened.get(), nullptr);

  // Set through one handle, seen through the other two. The event is manual-reset, so the first
  // wait leaves the signal for the second.
  ASSERT_TRUE(SetEvent(second.get()));
  EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(opened.get(), 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(opened.get()));
  EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_TIMEOUT);
}

TEST(NamedEvents, NamesAreCaseSensitive) {
  const std::wstring lower = EventName(L"case");
  std::wstring upper = lower;
  // The name ends with the stem, so this changes only the final 'e' of "case".
  upper.back() = L'E';
  UniqueHandle a(CreateEventW(nullptr, TRUE, FALSE, lower.c_str()));
  UniqueHandle b(CreateEventW(nullptr, TRUE, FALSE, upper.c_str()));
  ASSERT_NE(b.get(), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(SetEvent(a.get()));
  EXPECT_EQ(WaitForSingleObject(b.get(), 0), WAIT_TIMEOUT);
}

TEST(NamedEvents, NameLivesWhileAHandleIsOpen) {
  const std::wstring name = EventName(L"lifetime");
  // Created signalled, so that its state later tells this event from a fresh one. The handle is
  // raw because the test closes it midway.
  HANDLE first = CreateEventW(nullptr, TRUE, TRUE, name.c_str());
  ASSERT_NE(first, nullptr);
  UniqueHandle opened(OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str()));
  ASSERT_TRUE(CloseHandle(first));
  // Still named through the other handle.
  UniqueHandle again(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // The FALSE passed for the initial state is ignored for an existing event, so the signal from
  // the first creation is still there.
  EXPECT_EQ(WaitForSingleObject(again.get(), 0), WAIT_OBJECT_0);
  opened.reset();
  again.reset();
  // Last handle closed: the name is free, and a new event is created.
  UniqueHandle fresh(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  // Unsignalled, unlike the old event: a new object was made under the same name.
  EXPECT_EQ(WaitForSingleObject(fresh.get(), 0), WAIT_TIMEOUT);
  SetLastError(0);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, EventName(L"never-created").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Expected results of two zero-timeout waits made right after creation. An auto-reset event
// created signalled gives WAIT_OBJECT_0 and then WAIT_TIMEOUT, because the first wait consumes the
// signal; a manual-reset one gives the same answer twice.
struct ResetCase {
  BOOL manual_reset;
  BOOL initial_state;
  DWORD first_wait;
  DWORD second_wait;
};

class EventReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(EventReset, WaitsConsumeOnlyAutoResetEvents) {
  const ResetCase c = GetParam();
  UniqueHandle event(CreateEventW(nullptr, c.manual_reset, c.initial_state, nullptr));
  ASSERT_NE(event.get(), nullptr);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.first_wait);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.second_wait);
  ASSERT_TRUE(SetEvent(event.get()));
  ASSERT_TRUE(SetEvent(event.get()));  // setting twice is still one signal
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.manual_reset ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
  // Needed to clear a manual-reset event. The auto-reset one is already clear, and resetting it
  // succeeds all the same.
  ASSERT_TRUE(ResetEvent(event.get()));
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(Modes, EventReset,
                         ::testing::Values(ResetCase{TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
                                           ResetCase{TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
                                           ResetCase{FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
                                           ResetCase{FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT}));

TEST(WaitForMultipleObjects, WaitAnyReturnsLowestSignalledIndexAndConsumesOnlyIt) {
  UniqueHandle e0(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  UniqueHandle e1(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  UniqueHandle e2(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  const HANDLE handles[] = {e0.get(), e1.get(), e2.get()};
  // Signalled in reverse order, so that the result shows the array index deciding and not the time
  // of the signal. The waits return 1, then 2, and then time out.
  ASSERT_TRUE(SetEvent(e2.get()));
  ASSERT_TRUE(SetEvent(e1.get()));
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST(WaitForMultipleObjects, WaitAllNeedsEverySignalAndConsumesNothingUntilThen) {
  UniqueHandle a(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  UniqueHandle b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  const HANDLE handles[] = {a.get(), b.get()};
  ASSERT_TRUE(SetEvent(a.get()));
  EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 20), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(a.get(), 0), WAIT_OBJECT_0) << "a failed wait-all consumed a";
  // The probe above used up a's signal, so it has to be set again.
  ASSERT_TRUE(SetEvent(a.get()));
  ASSERT_TRUE(SetEvent(b.get()));
  EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_OBJECT_0);
  // A wait-any that times out shows that the successful wait-all consumed both signals.
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST(WaitForMultipleObjects, TimesOutWithoutASignal) {
  UniqueHandle a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const HANDLE handles[] = {a.get()};
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(WaitForMultipleObjects(1, handles, FALSE, 50), WAIT_TIMEOUT);
  // The limit is below the 50 ms asked for because the tick count advances in coarse steps of
  // several milliseconds.
  EXPECT_GE(GetTickCount64() - start, 30u);  // a real wait, not an immediate return
}

TEST(WaitForMultipleObjects, WakesAWaiterOnAnotherThread) {
  UniqueHandle go(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Starts at a value other than the expected one, so the check fails if the waiter stores
  // nothing.
  std::atomic<DWORD> result{0xDEAD};
  {
    Thread waiter([&] {
      // stop is never signalled; it occupies index 0 so that the result must name index 1.
      const HANDLE handles[] = {stop.get(), go.get()};
      result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      return 0u;
    });
    // Gives the waiter time to block. If it is slower than that the result is the same, since the
    // event stays signalled until a wait takes it.
    Sleep(20);
    ASSERT_TRUE(SetEvent(go.get()));
  }
  EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForSingleObject(go.get(), 0), WAIT_TIMEOUT) << "the waiter consumed the signal";
}

TEST(WaitForMultipleObjects, OneSignalOfAnAutoResetEventWakesOneWaiter) {
  UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  UniqueHandle other(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<int> woken{0};
  // Both threads run this same body, and only a wake through event, at index 1, is counted.
  auto wait = [&] {
    const HANDLE handles[] = {other.get(), event.get()};
    if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) ++woken;
    return 0u;
  };
  {
    Thread a(wait);
    Thread b(wait);
    Sleep(20);
    ASSERT_TRUE(SetEvent(event.get()));
    // Polls for up to 500 times 10 ms, about 5 seconds, for the first wake. The further 50 ms give
    // the other thread a chance to wake when it should not.
    for (int i = 0; i < 500 && woken.load() == 0; ++i) Sleep(10);
    Sleep(50);
    EXPECT_EQ(woken.load(), 1);
    // Frees the remaining waiter. Without it the Thread destructors at the end of the scope would
    // wait forever.
    ASSERT_TRUE(SetEvent(event.get()));
  }
  EXPECT_EQ(woken.load(), 2);
}

TEST(Handles, InvalidHandlesFailWithoutBlocking) {
  // Windows reuses the value of a closed handle as soon as anything in the
  // process opens one, so a closed handle cannot be tested safely here (the
  // stand-in tests cover it); a value far beyond any handle table stands in.
  const HANDLE unknown = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x3FFFFFF0));
  UniqueHandle valid(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), unknown}) {
    SCOPED_TRACE(bad == nullptr ? "null handle" : "unknown handle");
    // Reset before each call, since the error left by the previous one is the very value expected
    // next.
    SetLastError(0);
    // With an infinite timeout, returning at all proves that the handle is checked before any
    // blocking.
    EXPECT_EQ(WaitForSingleObject(bad, INFINITE), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The first handle is valid but never signalled, so the call can return only because of the
    // bad one.
    const HANDLE pair[] = {valid.get(), bad};
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, INFINITE), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(SetEvent(bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
}

}  // namespace
