// Stand-in only: failure injection, live counts, the fixed process id, and
// behaviour that cannot be tested safely against Windows (closed handles).
#include <windows.h>
#include <process.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conformance/kernel_test_support.h"
#include "ovlen_standin.h"

namespace {

using conformance::Thread;
using conformance::UniqueHandle;
namespace standin = ovlen::standin;

// Injected failures and a fixed process id outlast the test that sets them. They are therefore
// cleared on both sides of each test, and a test that stops at a failed ASSERT leaves nothing
// armed for the next one.
class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override { standin::ClearFailures(); }
  void TearDown() override {
    standin::ClearFailures();
    // Zero is the value that brings back the real process id, as FixedProcessId checks.
    standin::SetProcessIdForTesting(0);
  }
};

LRESULT CALLBACK PlainProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// A registered class for the tests of this file.
const wchar_t* PlainClass() {
  // Registered once, on the first call, and kept for the rest of the process. A test that compares
  // window class counts has to call PlainClass before it takes its baseline, or the count ends one
  // higher than it began.
  static const ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &PlainProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"StandinPlainClass";
    return RegisterClassExW(&wc);
  }();
  // The atom is kept in the static, so a registration that failed once is reported again by each
  // later call.
  EXPECT_NE(atom, 0);
  return L"StandinPlainClass";
}

HWND CreatePlainWindow() {
  // A message-only window: it is not shown, but it has an owning thread and receives posted
  // messages, which is all these tests need.
  return CreateWindowExW(0, PlainClass(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

// Takes window and thread messages of the calling thread and drops them without dispatching.
// Another thread's queue is not touched.
void DrainQueue() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

unsigned __stdcall ReturnZero(void*) { return 0; }

// --- Failure injection -------------------------------------------------------

struct InjectionCase {
  // Serves as the key for InjectFailure and PendingFailures as well as the source of the test's
  // name, so it must match the API's spelling exactly, leading underscore included.
  const char* api;
  // Calls the API once; returns whether it failed. Cleans up on success.
  std::function<bool()> call;
  DWORD error;  // last error on failure
};

class FailureInjection : public StandinTest, public ::testing::WithParamInterface<InjectionCase> {};

TEST_P(FailureInjection, NextCallFailsThenTheApiWorksAgain) {
  const InjectionCase& c = GetParam();
  // The class has to exist before a failure is armed. Registered lazily inside an armed call, it
  // could use up the RegisterClassExW failure meant for the case, and the static would then keep a
  // zero atom.
  PlainClass();
  HWND hwnd = CreatePlainWindow();
  ASSERT_NE(hwnd, nullptr);
  ASSERT_FALSE(c.call()) << "works while nothing is armed";
  // The arguments after the name are how many calls fail and how many pass first. With 1 and 1,
  // the next call works, the one after it fails and uses up the injection, so the pending count is
  // 0 and the third call works again.
  standin::InjectFailure(c.api, 1, 1);  // the second call from now fails
  EXPECT_FALSE(c.call());
  SetLastError(0);
  EXPECT_TRUE(c.call());
  EXPECT_EQ(GetLastError(), c.error);
  EXPECT_EQ(standin::PendingFailures(c.api), 0);
  EXPECT_FALSE(c.call());
  DestroyWindow(hwnd);
  // The PostMessageW case leaves a WM_USER message in this thread's queue for each of its three
  // successful calls. They are removed here so that later tests start with an empty queue.
  DrainQueue();
}

std::wstring FreshName(const wchar_t* stem) {
  // One counter serves all stems, so no two names made in this process are equal: InjectedClass1
  // may be followed by LiveClass2. It is atomic so that threads may call this at the same time.
  static std::atomic<int> serial{0};
  return std::wstring(stem) + std::to_wstring(++serial);
}

INSTANTIATE_TEST_SUITE_P(
    Apis, FailureInjection,
    ::testing::Values(
        InjectionCase{"CreateEventW",
                      [] {
                        HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
                        if (h != nullptr) CloseHandle(h);
                        return h == nullptr;
                      },
                      ERROR_NOT_ENOUGH_MEMORY},
        InjectionCase{"CreateWindowExW",
                      [] {
                        HWND h = CreatePlainWindow();
                        if (h != nullptr) DestroyWindow(h);
                        return h == nullptr;
                      },
                      ERROR_NOT_ENOUGH_MEMORY},
        InjectionCase{"PostMessageW",
                      [] { return PostMessageW(nullptr, WM_USER, 0, 0) == FALSE; },
                      ERROR_NOT_ENOUGH_MEMORY},
        InjectionCase{"RegisterClassExW",
                      [] {
                        const std::wstring name = FreshName(L"InjectedClass");
                        WNDCLASSEXW wc{};
                        wc.cbSize = sizeof(wc);
                        wc.lpfnWndProc = &PlainProc;
                        wc.lpszClassName = name.c_str();
                        const ATOM atom = RegisterClassExW(&wc);
                        // The class was registered with a null instance (wc is zeroed), so it is
                        // unregistered with a null instance too.
                        if (atom != 0) UnregisterClassW(name.c_str(), nullptr);
                        return atom == 0;
                      },
                      ERROR_NOT_ENOUGH_MEMORY},
        InjectionCase{"_beginthreadex",
                      [] {
                        const uintptr_t h = _beginthreadex(nullptr, 0, &ReturnZero, nullptr, 0, nullptr);
                        if (h == 0) return true;
                        // _beginthreadex reports failure as 0. On success the caller owns the
                        // handle, and waiting before closing it keeps the thread from running on
                        // into the next call of the case.
                        WaitForSingleObject(reinterpret_cast<HANDLE>(h), INFINITE);
                        CloseHandle(reinterpret_cast<HANDLE>(h));
                        return false;
                      },
                      ERROR_NOT_ENOUGH_MEMORY},
        InjectionCase{"RegisterWindowMessageW",
                      [] { return RegisterWindowMessageW(L"InjectedMessage") == 0; },
                      ERROR_NOT_ENOUGH_MEMORY}),
    [](const ::testing::TestParamInfo<InjectionCase>& p) {
      std::string name = p.param.api;
      // GoogleTest parameter names should hold no underscore, so _beginthreadex becomes
      // beginthreadex.
      if (name[0] == '_') name.erase(0, 1);
      return name;
    });

TEST_F(StandinTest, PostAllocatesOnlyItsQueueNodeAndRetrievalNothing) {
  MSG msg;
  // Peeking makes the system create the thread's queue now. Otherwise the first post could also
  // pay for the queue, and its allocations would be mistaken for those of the message.
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists
  HWND hwnd = CreatePlainWindow();
  ASSERT_NE(hwnd, nullptr);
  // Out of memory for the node: FALSE, nothing queued.
  standin::InjectFailure("operator new", 1);
  SetLastError(0);
  EXPECT_FALSE(PostMessageW(hwnd, WM_USER, 1, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  // A second allocation in a post would fail here.
  for (HWND target : {hwnd, static_cast<HWND>(nullptr)}) {
    // Lets one allocation through and arms the second. If the post allocates at most once, the
    // armed failure is still pending afterwards; a second allocation would use it up and the count
    // would be 0.
    standin::InjectFailure("operator new", 1, 1);
    const BOOL posted = PostMessageW(target, WM_USER, 2, 0);
    const int pending = standin::PendingFailures("operator new");
    // Disarmed before the expectations run, because a failing EXPECT allocates for its message and
    // would itself hit the injected failure.
    standin::ClearFailures();
    EXPECT_TRUE(posted);
    EXPECT_EQ(pending, 1) << "more than one allocation per post";
  }
  // Retrieval and dispatch allocate nothing.
  standin::InjectFailure("operator new", 1);
  // Cannot block: the loop above left two messages, one for the window and one for the thread.
  // This call takes one and the peek below takes the other.
  const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
  DispatchMessageW(&msg);
  const BOOL peeked = PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
  const int pending = standin::PendingFailures("operator new");
  standin::ClearFailures();
  EXPECT_GT(got, 0);
  EXPECT_TRUE(peeked);
  EXPECT_EQ(pending, 1);
  DestroyWindow(hwnd);
}

TEST_F(StandinTest, APostThatFailsFreesNothingItQueued) {
  // A new thread's first post also registers the thread's live counts: each
  // allocation of that post is made to fail in turn. The post either queues
  // its message or nothing, and never throws.
  HWND hwnd = CreatePlainWindow();
  ASSERT_NE(hwnd, nullptr);
  DrainQueue();
  const long before = standin::GetLiveObjects().messages;
  // On each pass the allocation numbered after + 1 fails, so 0 to 3 cover the first four. A pass
  // whose post needs fewer allocations simply succeeds, which is why the checks below accept
  // either outcome and test that the counts agree with it.
  for (int after = 0; after < 4; ++after) {
    SCOPED_TRACE(after);
    BOOL posted = FALSE;
    bool threw = false;
    // A new thread for each pass, since the extra allocations happen only at a thread's first
    // post.
    Thread poster([&] {
      // Armed inside the thread, right before the post, so that starting the thread does not use
      // up the failure. It is cleared again before the thread's own exit work begins.
      standin::InjectFailure("operator new", 1, after);
      try {
        posted = PostMessageW(hwnd, WM_USER, static_cast<WPARAM>(after), 0);
      } catch (...) {
        // An exception leaving the thread's function would end the whole process, so it is turned
        // into a flag that the test can report.
        threw = true;
      }
      standin::ClearFailures();
      return 0u;
    });
    poster.Join();
    EXPECT_FALSE(threw);
    // The window belongs to the test's thread, so a message that was queued stays counted after
    // the poster has ended, until the loop below retrieves it.
    EXPECT_EQ(standin::GetLiveObjects().messages, before + (posted ? 1 : 0));
    MSG msg;
    int received = 0;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      EXPECT_EQ(msg.wParam, static_cast<WPARAM>(after));
      ++received;
    }
    EXPECT_EQ(received, posted ? 1 : 0);
    EXPECT_EQ(standin::GetLiveObjects().messages, before);
  }
  DestroyWindow(hwnd);
}

// --- The posted-message limit ----------------------------------------------------

class PostedMessageLimit : public StandinTest {
 protected:
  // Zero restores the default limit. The queue is emptied here because these tests leave messages
  // behind, up to 10,000 of them, which later tests would otherwise find in the same thread's
  // queue.
  void TearDown() override {
    standin::SetPostedMessageLimitForTesting(0);
    DrainQueue();
    StandinTest::TearDown();
  }
};

TEST_F(PostedMessageLimit, PostsPastTheLimitFailUntilTheOwnerRetrievesSome) {
  constexpr int kLimit = 5;
  standin::SetPostedMessageLimitForTesting(kLimit);
  HWND hwnd = CreatePlainWindow();
  ASSERT_NE(hwnd, nullptr);
  // The limit applies to everything in the queue, so a leftover message would make the fifth post
  // below fail.
  DrainQueue();
  const long before = standin::GetLiveObjects().messages;
  // Window and thread messages share the thread's quota.
  for (int i = 0; i < kLimit; ++i) {
    // With a limit of 5, passes 0, 2 and 4 post to the window and passes 1 and 3 to the thread:
    // three window and two thread messages fill the quota together.
    ASSERT_TRUE(i % 2 == 0 ? PostMessageW(hwnd, WM_USER, 0, 0)
                           : PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0));
  }
  struct Refused {
    const char* what;
    std::function<BOOL()> post;
  };
  const Refused refused[] = {
      {"window message", [&] { return PostMessageW(hwnd, WM_USER, 0, 0); }},
      {"own thread message", [] { return PostMessageW(nullptr, WM_USER, 0, 0); }},
      {"thread message", [] { return PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0); }},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    SetLastError(0);
    EXPECT_FALSE(r.post());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
  }
  // Another thread's queue has its own quota.
  BOOL otherPosted = FALSE;
  // This thread's window is destroyed with its message still queued, so the count checked after
  // the join is again only the five messages of the full queue.
  Thread other([&] {
    HWND mine = CreatePlainWindow();
    otherPosted = PostMessageW(mine, WM_USER, 0, 0);
    DestroyWindow(mine);
    return 0u;
  });
  other.Join();
  EXPECT_TRUE(otherPosted);
  EXPECT_EQ(standin::GetLiveObjects().messages, before + kLimit);
  // One retrieved makes room for one; a window's purge for all of its own.
  MSG msg;
  // Taking one message leaves four, so one post fits and the next is refused. Destroying the
  // window then drops its messages and leaves the thread messages, which makes room for the last
  // post.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_TRUE(PostMessageW(hwnd, WM_USER, 0, 0));
  EXPECT_FALSE(PostMessageW(hwnd, WM_USER, 0, 0));
  ASSERT_TRUE(DestroyWindow(hwnd));
  EXPECT_TRUE(PostMessageW(nullptr, WM_USER, 0, 0));
}

TEST_F(PostedMessageLimit, TheDefaultIsTenThousand) {
  DrainQueue();
  const long before = standin::GetLiveObjects().messages;
  // Posts with a null window go to the calling thread's own queue. An ASSERT ends the loop at the
  // first refusal and prints its index, instead of reporting thousands of failures.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(PostMessageW(nullptr, WM_USER, 0, 0)) << i;
  SetLastError(0);
  EXPECT_FALSE(PostMessageW(nullptr, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
  EXPECT_EQ(standin::GetLiveObjects().messages, before + 10000);
}

TEST_F(StandinTest, SetAndWaitAllocateNothing) {
  UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  const HANDLE handles[] = {event.get()};
  int satisfied = 0;
  standin::InjectFailure("operator new", 1);
  for (int i = 0; i < 3; ++i) {
    SetEvent(event.get());
    // The event was set on this thread just before, so the infinite wait returns at once. As the
    // event is auto-reset, each wait also consumes the signal and the next pass starts
    // unsignalled.
    if (WaitForMultipleObjects(1, handles, FALSE, INFINITE) == WAIT_OBJECT_0) ++satisfied;
  }
  const int pending = standin::PendingFailures("operator new");
  standin::ClearFailures();
  EXPECT_EQ(satisfied, 3);
  EXPECT_EQ(pending, 1);
}

// --- Live counts ---------------------------------------------------------------

TEST_F(StandinTest, LiveCountsReturnToBaselineAfterCycles) {
  PlainClass();
  DrainQueue();
  const standin::LiveObjects before = standin::GetLiveObjects();
  for (int i = 0; i < 20; ++i) {
    UniqueHandle unnamed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle named(CreateEventW(nullptr, TRUE, FALSE, L"StandinLiveCount"));
    UniqueHandle same(CreateEventW(nullptr, TRUE, FALSE, L"StandinLiveCount"));
    // The second CreateEventW with the same name opens the existing event, yet the count is
    // expected to rise by 3. It follows open handles here, not distinct events.
    EXPECT_EQ(standin::GetLiveObjects().events, before.events + 3);

    HWND hwnd = CreatePlainWindow();
    ASSERT_NE(hwnd, nullptr);
    PostMessageW(hwnd, WM_USER, 0, 0);
    PostMessageW(nullptr, WM_USER, 0, 0);
    EXPECT_EQ(standin::GetLiveObjects().windows, before.windows + 1);
    EXPECT_EQ(standin::GetLiveObjects().messages, before.messages + 2);
    DestroyWindow(hwnd);  // drops its message
    EXPECT_EQ(standin::GetLiveObjects().messages, before.messages + 1);
    DrainQueue();

    const std::wstring name = FreshName(L"LiveClass");
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &PlainProc;
    wc.lpszClassName = name.c_str();
    ASSERT_NE(RegisterClassExW(&wc), 0);
    EXPECT_EQ(standin::GetLiveObjects().window_classes, before.window_classes + 1);
    EXPECT_TRUE(UnregisterClassW(name.c_str(), nullptr));

    // A thread that leaves windows and messages behind when it exits.
    Thread leaver([] {
      // Neither window is destroyed and neither message is retrieved, so only the thread's exit
      // can release them. The comparison after the loop would show what it left.
      CreatePlainWindow();
      HWND other = CreatePlainWindow();
      PostMessageW(other, WM_USER, 0, 0);
      PostMessageW(nullptr, WM_USER, 0, 0);
      return 0u;
    });
    // The thread may have finished already, so the count has to include an ended thread whose
    // handle is still open.
    EXPECT_EQ(standin::GetLiveObjects().threads, before.threads + 1);
  }
  const standin::LiveObjects after = standin::GetLiveObjects();
  EXPECT_EQ(after.events, before.events);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.windows, before.windows);
  EXPECT_EQ(after.window_classes, before.window_classes);
  EXPECT_EQ(after.messages, before.messages);
}

TEST_F(StandinTest, ThreadHandleIsSignalledOnlyAfterTheThreadsQueueIsFreed) {
  const long before = standin::GetLiveObjects().messages;
  std::atomic<HWND> window{nullptr};
  Thread thread([&] {
    window = CreatePlainWindow();
    for (int i = 0; i < 10; ++i) PostMessageW(window, WM_USER, 0, 0);
    return 0u;
  });
  // Waits on the handle itself, because the moment it becomes signalled is what is tested. If the
  // queue were freed after that, the count read next could still include the ten messages.
  ASSERT_EQ(WaitForSingleObject(thread.handle(), INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(standin::GetLiveObjects().messages, before);
  EXPECT_FALSE(IsWindow(window.load()));
  SetLastError(0);
  EXPECT_FALSE(PostMessageW(window.load(), WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

// --- Process id ------------------------------------------------------------------

TEST_F(StandinTest, FixedProcessId) {
  standin::SetProcessIdForTesting(812);
  EXPECT_EQ(GetCurrentProcessId(), 812u);
  standin::SetProcessIdForTesting(0x1A2B);
  EXPECT_EQ(GetCurrentProcessId(), 0x1A2Bu);
  standin::SetProcessIdForTesting(0);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

// --- Handles -----------------------------------------------------------------------

TEST_F(StandinTest, ClosedHandlesStayInvalidAndNeverAliasNewObjects) {
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  std::vector<UniqueHandle> fresh;
  for (int i = 0; i < 8; ++i) {
    // These events are created signalled and manual-reset. If one of them reused the closed
    // handle's value, the waits on it below would succeed instead of returning WAIT_FAILED.
    fresh.emplace_back(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    EXPECT_NE(fresh.back().get(), closed);
  }
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(closed, INFINITE), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The first handle is signalled, so a wait that looked at signals before checking every handle
  // would return WAIT_OBJECT_0 and miss the closed one.
  const HANDLE pair[] = {fresh.front().get(), closed};
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, INFINITE), WAIT_FAILED);
  SetLastError(0);
  EXPECT_FALSE(SetEvent(closed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(closed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // Misaligned and arbitrary values.
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x13))));
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));

  HWND destroyed = CreatePlainWindow();
  ASSERT_TRUE(DestroyWindow(destroyed));
  HWND newer = CreatePlainWindow();
  EXPECT_NE(newer, destroyed);
  SetLastError(0);
  EXPECT_FALSE(DestroyWindow(destroyed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  DestroyWindow(newer);
}

TEST_F(StandinTest, WaitAnyConsumesEachAutoResetSignalOnce) {
  UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  UniqueHandle ack(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // Manual-reset, so a single SetEvent releases all four consumers.
  UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> consumed{0};
  constexpr int kSignals = 300;
  {
    std::vector<std::unique_ptr<Thread>> consumers;
    for (int t = 0; t < 4; ++t) {
      consumers.push_back(std::make_unique<Thread>([&] {
        // When several handles are signalled, a wait for any returns the lowest index. With stop
        // first, a consumer leaves its loop once stop is set, and index 1 means that it took a
        // signal.
        const HANDLE handles[] = {stop.get(), event.get()};
        while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
          ++consumed;
          SetEvent(ack.get());
        }
        return 0u;
      }));
    }
    for (int i = 0; i < kSignals; ++i) {
      ASSERT_TRUE(SetEvent(event.get()));
      // An auto-reset event holds one signal at most, and two sets with no wait between them merge
      // into one. Waiting for the acknowledgement before the next set makes 300 sets equal exactly
      // 300 wake-ups.
      ASSERT_EQ(WaitForSingleObject(ack.get(), 10000), WAIT_OBJECT_0);
    }
    // Gives a consumer that was woken twice for one signal time to count it, so that the total
    // would come out above 300.
    Sleep(20);
    SetEvent(stop.get());
  }
  EXPECT_EQ(consumed.load(), kSignals);
}

TEST_F(StandinTest, PostsRacingDestroyNeverReachALaterWindow) {
  DrainQueue();
  const long before = standin::GetLiveObjects().messages;
  for (int round = 0; round < 20; ++round) {
    HWND target = CreatePlainWindow();
    ASSERT_NE(target, nullptr);
    std::atomic<bool> started{false};
    Thread poster([&] {
      started = true;
      // Ends at the first refused post. Once the window is destroyed its handle is invalid, so
      // destruction is sure to end the loop.
      while (PostMessageW(target, WM_USER, 0, 0)) {
      }
      return 0u;
    });
    while (!started) Sleep(0);
    Sleep(1);
    ASSERT_TRUE(DestroyWindow(target));
    // Joined before the queue is read, so no late post can arrive after the check. Any message for
    // the destroyed window found there slipped in past its purge.
    poster.Join();
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) EXPECT_NE(msg.hwnd, target);
  }
  EXPECT_EQ(standin::GetLiveObjects().messages, before);
}

// --- Stand-in choices ------------------------------------------------------------

TEST_F(StandinTest, SendMessageToAnotherThreadsWindowIsNotSupported) {
  HWND hwnd = CreatePlainWindow();
  ASSERT_NE(hwnd, nullptr);
  // Starts at -1 so that the 0 expected below must have come from SendMessageW.
  std::atomic<LRESULT> result{-1};
  std::atomic<DWORD> error{0};
  Thread([&] {
    result = SendMessageW(hwnd, WM_USER, 0, 0);
    // The last error is kept per thread, so it has to be read here and not after the join.
    error = GetLastError();
    return 0u;
  }).Join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(error.load(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  DestroyWindow(hwnd);
}

TEST_F(StandinTest, SwprintfSUsesMicrosoftFormatSemantics) {
  wchar_t buffer[32];
  // In a wide format, Microsoft's %s takes a wide string, while %hs and %S take narrow ones. The
  // result counts characters without the terminator: 4 + 1 + 6 + 1 + 1 + 1 + 1 = 15.
  EXPECT_EQ(swprintf_s(buffer, L"%s|%hs|%S|%c", L"wide", "narrow", "N", L'w'), 15);
  EXPECT_STREQ(buffer, L"wide|narrow|N|w");
  EXPECT_EQ(swprintf_s(buffer, L"%I64u|%I64d", 18446744073709551615ull, -1ll), 23);
  EXPECT_STREQ(buffer, L"18446744073709551615|-1");
  EXPECT_EQ(swprintf_s(buffer, L"%lx|%5.2f|%%", 0xBEEFu, 1.5), 12);
  EXPECT_STREQ(buffer, L"beef| 1.50|%");
  // Too small: -1 and an empty buffer (the Microsoft runtime would call its
  // invalid-parameter handler).
  wchar_t tiny[3] = {L'x', L'x', L'x'};
  errno = 0;
  // The array's size is deduced as 3, while 1234 needs 5 characters with its terminator.
  EXPECT_EQ(swprintf_s(tiny, L"%u", 1234u), -1);
  EXPECT_EQ(tiny[0], L'\0');
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(swprintf_s(buffer, L"%n", nullptr), -1);
}

TEST_F(StandinTest, CodePagesBeyondTheBasicPlane) {
  // U+1F600 is one wchar_t on the stand-in (two UTF-16 units on Windows).
  const char* utf8 = "\xF0\x9F\x98\x80";
  wchar_t wide[4];
  // A length of -1 means the input ends at its terminator, which is converted and counted too: one
  // character and the terminator make 2 here, and four bytes and the terminator make 5 on the way
  // back.
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 4), 2);
  EXPECT_EQ(static_cast<unsigned>(wide[0]), 0x1F600u);
  char back[8];
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, back, 8, nullptr, nullptr), 5);
  EXPECT_STREQ(back, utf8);
  // A UTF-16 surrogate pair is accepted too.
  const wchar_t pair[] = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00), 0};
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, pair, -1, back, 8, nullptr, nullptr), 5);
  EXPECT_STREQ(back, utf8);
  // CP_ACP is UTF-8 here.
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xC3\xA9", -1, wide, 4), 2);
  EXPECT_EQ(static_cast<unsigned>(wide[0]), 0xE9u);
}

}  // namespace
