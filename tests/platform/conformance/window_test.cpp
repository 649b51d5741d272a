// Message-only windows, window classes, registered messages and message
// queues, against the Windows API only.
#include <windows.h>

#include <atomic>
#include <list>
#include <cwctype>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "conformance/kernel_test_support.h"
#include "platform_differences.h"

namespace {

using conformance::Thread;
using conformance::UniqueHandle;

// What a window saw; passed as lpCreateParams and kept in the window's extra
// bytes (so that GWLP_USERDATA stays free for the tests).
struct Recorder {
  // The defaults let creation succeed: WM_NCCREATE has to return nonzero and WM_CREATE anything
  // but -1. A test that wants a refusal changes them before it calls Create.
  LRESULT nccreate_result = TRUE;
  LRESULT create_result = 0;
  std::vector<UINT> lifecycle;                    // NCCREATE, CREATE, DESTROY, NCDESTROY
  std::vector<std::pair<UINT, WPARAM>> received;  // messages from WM_USER on
  std::wstring create_class;  // CREATESTRUCTW::lpszClass at WM_NCCREATE
};

// Finds the window's Recorder, logs the message there and answers with the results the test chose.
// A window without a recorder behaves like a plain DefWindowProcW window. It runs on the thread
// that created the window, so the recorder needs no lock as long as only that thread reads it.
LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  Recorder* recorder;
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    recorder = static_cast<Recorder*>(create->lpCreateParams);
    // Stored on the very first message that carries the pointer, since later messages have only
    // the window to find it by. Offset 0 is valid because SetUp reserves sizeof(LONG_PTR) extra
    // bytes for the class.
    SetWindowLongPtrW(hwnd, 0, reinterpret_cast<LONG_PTR>(recorder));
    // lpszClass is read as text here, so a window with a recorder has to be created by class name;
    // ClassRegistration creates by atom and passes no recorder.
    if (recorder != nullptr && create->lpszClass != nullptr) recorder->create_class = create->lpszClass;
  } else {
    recorder = reinterpret_cast<Recorder*>(GetWindowLongPtrW(hwnd, 0));
  }
  // Covers windows created with a null recorder and messages that come before WM_NCCREATE, when
  // the extra bytes are still zero. DefWindowProcW accepts WM_NCCREATE, so creation goes on.
  if (recorder == nullptr) return DefWindowProcW(hwnd, msg, wparam, lparam);
  switch (msg) {
    case WM_NCCREATE:
      recorder->lifecycle.push_back(msg);
      return recorder->nccreate_result;
    case WM_CREATE:
      recorder->lifecycle.push_back(msg);
      return recorder->create_result;
    case WM_DESTROY:
    case WM_NCDESTROY:
      recorder->lifecycle.push_back(msg);
      return 0;
    default:
      break;
  }
  if (msg >= WM_USER) {
    recorder->received.emplace_back(msg, wparam);
    // The result depends on the input, so a caller can tell that this procedure really ran: wParam
    // 41 gives 42, whereas DefWindowProcW would give 0.
    return static_cast<LRESULT>(wparam) + 1;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// Drains the calling thread's queue (WM_QUIT included).
void DrainQueue() {
  MSG msg;
  // Messages are removed but not dispatched, so draining adds nothing to any recorder's received
  // list.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The queue belongs to the thread, not to the test, so leftovers from an earlier test on this
    // thread, a pending WM_QUIT among them, would otherwise show up in this one.
    DrainQueue();
    // Shared by all tests that use this fixture, so each SetUp in the process registers a class
    // name with a different suffix.
    static int serial = 0;
    class_name_ = conformance::UniqueName(L"WindowClass-") + std::to_wstring(++serial);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &RecordingProc;
    // Room for the one Recorder pointer that RecordingProc keeps at offset 0; without it
    // SetWindowLongPtrW would fail there and later messages would find no recorder.
    wc.cbWndExtra = sizeof(LONG_PTR);
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = class_name_.c_str();
    atom_ = RegisterClassExW(&wc);
    ASSERT_NE(atom_, 0);
  }
  // The order matters: UnregisterClassW fails while a window of the class still exists, so the
  // windows go first. Their WM_DESTROY and WM_NCDESTROY still write to the recorders, which are
  // members and so live until after TearDown.
  void TearDown() override {
    for (HWND hwnd : windows_) {
      // Tests often destroy windows themselves, and their handles stay in the list.
      if (IsWindow(hwnd)) DestroyWindow(hwnd);
    }
    DrainQueue();
    EXPECT_TRUE(UnregisterClassW(class_name_.c_str(), GetModuleHandleW(nullptr)));
  }

  // The parent HWND_MESSAGE makes a message-only window. RecordingProc runs inside
  // CreateWindowExW, so the lifecycle is already filled in on return. A refused creation gives
  // nullptr and leaves nothing for TearDown.
  HWND Create(Recorder* recorder) {
    HWND hwnd = CreateWindowExW(0, class_name_.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), recorder);
    if (hwnd != nullptr) windows_.push_back(hwnd);
    return hwnd;
  }

  // Owned by the fixture, so that they outlive the windows TearDown destroys.
  Recorder& NewRecorder() { return recorders_.emplace_back(); }

  std::wstring class_name_;
  ATOM atom_ = 0;
  // A list, because its elements never move: windows hold raw pointers to them and tests hold
  // references while NewRecorder adds more.
  std::list<Recorder> recorders_;
  std::vector<HWND> windows_;
};

TEST_F(WindowTest, CreationAndDestructionMessagesInOrder) {
  Recorder& recorder = NewRecorder();
  HWND hwnd = Create(&recorder);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_EQ(recorder.lifecycle, (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
  EXPECT_EQ(recorder.create_class, class_name_);
  EXPECT_EQ(GetWindowThreadProcessId(hwnd, nullptr), GetCurrentThreadId());

  ASSERT_TRUE(DestroyWindow(hwnd));
  EXPECT_EQ(recorder.lifecycle, (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_FALSE(IsWindow(hwnd));
  // Cleared first, so that the code read below can only come from the failing call.
  SetLastError(0);
  EXPECT_FALSE(DestroyWindow(hwnd));
  EXPECT_EQ(GetLastError(), platform_differences::kDestroyInvalidWindowError);
}

// One way of refusing creation: the results the procedure returns and the messages it should have
// seen by the time CreateWindowExW gives up.
struct RefusalCase {
  const char* name;
  LRESULT nccreate_result;
  LRESULT create_result;
  std::vector<UINT> lifecycle;
};

class WindowRefusal : public WindowTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(WindowRefusal, ProcedureThatRefusesCreationFailsIt) {
  const RefusalCase& c = GetParam();
  Recorder& recorder = NewRecorder();
  recorder.nccreate_result = c.nccreate_result;
  recorder.create_result = c.create_result;
  // The recorder is filled although no handle comes back, which is why the messages can still be
  // checked below.
  EXPECT_EQ(Create(&recorder), nullptr);
  EXPECT_EQ(recorder.lifecycle, c.lifecycle);
}

// Refusing at WM_NCCREATE skips WM_CREATE, while -1 from WM_CREATE comes one step later. Both end
// with WM_NCDESTROY and without WM_DESTROY. The case name becomes part of the test name, so it may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowRefusal,
    ::testing::Values(RefusalCase{"NcCreateFalse", FALSE, 0, {WM_NCCREATE, WM_NCDESTROY}},
                      RefusalCase{"CreateMinusOne", TRUE, -1, {WM_NCCREATE, WM_CREATE, WM_NCDESTROY}}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

TEST_F(WindowTest, ClassRegistration) {
  // Class names are case-insensitive: a second registration in other letters fails.
  std::wstring upper = class_name_;
  for (wchar_t& ch : upper) ch = static_cast<wchar_t>(towupper(ch));
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = upper.c_str();
  SetLastError(0);
  EXPECT_EQ(RegisterClassExW(&wc), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

  // Creation by atom works like creation by name.
  HWND by_atom = CreateWindowExW(0, reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(atom_)), L"", 0, 0,
                                 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(by_atom, nullptr);
  EXPECT_TRUE(DestroyWindow(by_atom));

  const std::wstring missing = conformance::UniqueName(L"NoSuchClass");
  SetLastError(0);
  EXPECT_EQ(CreateWindowExW(0, missing.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), platform_differences::kUnknownWindowClassError);
}

TEST_F(WindowTest, UserDataReturnsThePreviousValue) {
  HWND hwnd = Create(nullptr);
  ASSERT_NE(hwnd, nullptr);
  // Needs more than 32 bits, so a slot or a return value cut to 32 bits would fail the comparisons
  // below.
  const auto big = static_cast<LONG_PTR>(0x123456789LL);
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 0);
  EXPECT_EQ(SetWindowLongPtrW(hwnd, GWLP_USERDATA, big), 0);
  EXPECT_EQ(SetWindowLongPtrW(hwnd, GWLP_USERDATA, big + 1), big);
  // The slot now holds 0x12345678A, whose low 32 bits are the 0x2345678A that the 32-bit call
  // returns next.
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), big + 1);
  // The 32-bit forms: the previous value truncated, the new one sign-extended.
  EXPECT_EQ(SetWindowLongW(hwnd, GWLP_USERDATA, -5), static_cast<LONG>(0x2345678A));
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), -5);
  EXPECT_EQ(GetWindowLongW(hwnd, GWLP_USERDATA), -5);
  // From another thread too.
  std::atomic<LONG_PTR> seen{0};
  // Join waits for the thread, so the captured locals stay alive and seen is final when it is
  // read.
  Thread([&] {
    seen = SetWindowLongPtrW(hwnd, GWLP_USERDATA, 99);
    return 0u;
  }).Join();
  EXPECT_EQ(seen.load(), -5);
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 99);

  ASSERT_TRUE(DestroyWindow(hwnd));
  SetLastError(0);
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(RegisteredMessages, IdsAreInRangeAndIgnoreCase) {
  const std::wstring name = conformance::UniqueName(L"DE_WM_USER_DE (812)");
  std::wstring lower = name;
  for (wchar_t& ch : lower) ch = static_cast<wchar_t>(towlower(ch));
  const UINT id = RegisterWindowMessageW(name.c_str());
  // Registered messages get ids from 0xC000 to 0xFFFF, apart from the WM_USER and WM_APP ranges.
  EXPECT_GE(id, 0xC000u);
  EXPECT_LE(id, 0xFFFFu);
  EXPECT_EQ(RegisterWindowMessageW(name.c_str()), id);
  EXPECT_EQ(RegisterWindowMessageW(lower.c_str()), id);
  EXPECT_NE(RegisterWindowMessageW((name + L"x").c_str()), id);
  EXPECT_EQ(RegisterWindowMessageW(L""), 0u);
}

// Two threads post numbered messages to one window while the creating thread pumps them; the
// numbers then show whether each sender's order was kept.
TEST_F(WindowTest, CrossThreadPostsArriveInOrder) {
  Recorder& recorder = NewRecorder();
  HWND hwnd = Create(&recorder);
  ASSERT_NE(hwnd, nullptr);
  // Has to stay below 65536, because the counter shares wParam with the tag: sender 1's last
  // message carries (1 << 16) | 499, which is 0x101F3.
  constexpr WPARAM kPerSender = 500;
  auto sender = [hwnd](WPARAM tag) {
    return [hwnd, tag] {
      for (WPARAM i = 0; i < kPerSender; ++i) {
        if (!PostMessageW(hwnd, WM_USER + 1, (tag << 16) | i, 0)) return 1u;
      }
      return 0u;
    };
  };
  {
    Thread a(sender(1));
    Thread b(sender(2));
    MSG msg;
    // The list grows inside DispatchMessageW on this same thread, so its size is read without a
    // race. The loop ends after 1000 recorded messages.
    while (recorder.received.size() < 2 * kPerSender) {
      // Above 0 rules out both WM_QUIT, which gives 0, and an error, which gives -1.
      ASSERT_GT(GetMessageW(&msg, nullptr, 0, 0), 0);
      EXPECT_EQ(msg.hwnd, hwnd);
      TranslateMessage(&msg);
      EXPECT_EQ(DispatchMessageW(&msg), static_cast<LRESULT>(msg.wParam) + 1);
    }
  }
  // The next counter expected from each sender, indexed by tag; slot 0 is unused.
  WPARAM next[3] = {0, 0, 0};
  for (const auto& [message, wparam] : recorder.received) {
    EXPECT_EQ(message, static_cast<UINT>(WM_USER + 1));
    const WPARAM tag = wparam >> 16;
    // Has to be an ASSERT, since tag is the index into next on the following line.
    ASSERT_TRUE(tag == 1 || tag == 2);
    // For 0x20003 the tag is 2 and the counter 3, so next[2] must be 3 before it moves on. How the
    // two senders interleave is left open.
    EXPECT_EQ(wparam & 0xFFFF, next[tag]++) << "sender " << tag;
  }
}

TEST_F(WindowTest, DestroyFromAnotherThreadIsRefused) {
  Recorder& recorder = NewRecorder();
  HWND hwnd = Create(&recorder);
  ASSERT_NE(hwnd, nullptr);
  // Starts as TRUE, the opposite of the expected result, so the check can pass only if the thread
  // stored its own value.
  std::atomic<BOOL> destroyed{TRUE};
  std::atomic<DWORD> error{0};
  Thread([&] {
    destroyed = DestroyWindow(hwnd);
    // The last error is kept per thread, so it has to be read here and not after Join.
    error = GetLastError();
    return 0u;
  }).Join();
  EXPECT_FALSE(destroyed.load());
  EXPECT_EQ(error.load(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_EQ(recorder.lifecycle, (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
}

TEST_F(WindowTest, QueuedMessagesOfADestroyedWindowAreDiscarded) {
  Recorder& first = NewRecorder();
  Recorder& second = NewRecorder();
  HWND doomed = Create(&first);
  HWND kept = Create(&second);
  ASSERT_NE(doomed, nullptr);
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(PostMessageW(doomed, WM_USER + 1, 1, 0));
  ASSERT_TRUE(PostMessageW(kept, WM_USER + 2, 2, 0));
  // The doomed window's messages surround the kept one, so a pass means they were picked out by
  // window and not by position.
  ASSERT_TRUE(PostMessageW(doomed, WM_USER + 3, 3, 0));
  ASSERT_TRUE(DestroyWindow(doomed));

  SetLastError(0);
  EXPECT_FALSE(PostMessageW(doomed, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

  // Created while the queue still holds the kept message, to show that a window made after the
  // destruction does not inherit the old one's messages, even if the system reuses handle values.
  Recorder& later = NewRecorder();
  HWND newer = Create(&later);
  ASSERT_NE(newer, nullptr);
  MSG msg;
  std::vector<std::pair<HWND, UINT>> seen;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    seen.emplace_back(msg.hwnd, msg.message);
    DispatchMessageW(&msg);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<HWND, UINT>>{{kept, WM_USER + 2}}));
  EXPECT_TRUE(first.received.empty());
  EXPECT_TRUE(later.received.empty());
}

TEST_F(WindowTest, WmQuitComesAfterPostedMessagesAndEndsGetMessage) {
  Recorder& recorder = NewRecorder();
  HWND hwnd = Create(&recorder);
  ASSERT_NE(hwnd, nullptr);
  ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 1, 5, 0));
  // Called after the post, but the order of calls does not decide: PostQuitMessage only marks the
  // thread as quitting, and WM_QUIT is produced once no posted message is left.
  PostQuitMessage(7);
  MSG msg;
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 1));
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_EQ(msg.hwnd, nullptr);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) << "WM_QUIT is retrieved once";
}

TEST_F(WindowTest, WmQuitIgnoresTheFilters) {
  Recorder& recorder = NewRecorder();
  HWND hwnd = Create(&recorder);
  ASSERT_NE(hwnd, nullptr);
  PostQuitMessage(3);
  MSG msg;
  // WM_QUIT has no window and lies outside WM_APP..WM_APP, so it matches neither filter and is
  // returned all the same.
  ASSERT_TRUE(PeekMessageW(&msg, hwnd, WM_APP, WM_APP, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
}

TEST_F(WindowTest, PeekMessageFilters) {
  Recorder& r1 = NewRecorder();
  Recorder& r2 = NewRecorder();
  HWND w1 = Create(&r1);
  HWND w2 = Create(&r2);
  ASSERT_NE(w1, nullptr);
  ASSERT_NE(w2, nullptr);
  ASSERT_TRUE(PostMessageW(w1, WM_USER + 1, 1, 0));
  ASSERT_TRUE(PostMessageW(w2, WM_USER + 2, 2, 0));
  ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 3, 3, 0));  // thread message

  MSG msg;
  // Window filter.
  ASSERT_TRUE(PeekMessageW(&msg, w2, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 2));
  // Range filter; PM_NOREMOVE leaves the message in place.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 3, WM_USER + 3, PM_NOREMOVE));
  EXPECT_EQ(msg.hwnd, nullptr);
  EXPECT_EQ(msg.wParam, 3u);
  // Three messages are queued, but none lies in this range, so nothing is removed.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_USER + 4, WM_USER + 9, PM_REMOVE));
  // (HWND)-1: thread messages only.
  ASSERT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)), 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 3));
  // A thread message is not dispatched to any window.
  EXPECT_EQ(DispatchMessageW(&msg), 0);
  // What is left comes in posting order.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, w1);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, w2);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  // The windows' messages were taken off the queue but never dispatched, so the procedure did not
  // see them.
  EXPECT_TRUE(r1.received.empty());

  const HWND gone = w1;
  ASSERT_TRUE(DestroyWindow(w1));
  SetLastError(0);
  // An invalid window gives -1 at once instead of blocking. As -1 is nonzero, a loop that tests
  // only for nonzero would keep running.
  EXPECT_EQ(GetMessageW(&msg, gone, 0, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WindowTest, SendMessageCallsTheProcedureDirectly) {
  Recorder& recorder = NewRecorder();
  HWND hwnd = Create(&recorder);
  ASSERT_NE(hwnd, nullptr);
  // The window belongs to the calling thread, so the procedure runs inside the call and its
  // result, 41 + 1, comes straight back.
  EXPECT_EQ(SendMessageW(hwnd, WM_USER + 9, 41, 0), 42);
  ASSERT_EQ(recorder.received.size(), 1u);
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) << "nothing was queued";
}

TEST(ThreadMessages, PostThreadMessageReachesAThreadWithAQueue) {
  // Manual-reset and initially unset; it tells the main thread that the receiver has a queue.
  UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<WPARAM> got{0};
  Thread receiver([&] {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // creates the queue
    SetEvent(ready.get());
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) got = got + msg.wParam;
    // The loop ended on WM_QUIT, so msg still holds it and its wParam, 9, becomes the thread's
    // exit code.
    return static_cast<unsigned>(msg.wParam);
  });
  // PostThreadMessageW fails for a thread without a queue, so nothing may be posted before this.
  // The timeout turns a stuck receiver into a failure instead of a hang.
  ASSERT_EQ(WaitForSingleObject(ready.get(), 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(PostThreadMessageW(receiver.id(), WM_USER, 40, 0));
  EXPECT_TRUE(PostThreadMessageW(receiver.id(), WM_USER, 2, 0));
  EXPECT_TRUE(PostThreadMessageW(receiver.id(), WM_QUIT, 9, 0));
  // The exit code is final only once the thread has ended; before that GetExitCodeThread reports
  // STILL_ACTIVE.
  ASSERT_EQ(WaitForSingleObject(receiver.handle(), 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(receiver.handle(), &code));
  EXPECT_EQ(code, 9u);
  // The loop adds up 40 and 2; the 9 of WM_QUIT ends it before it could be added.
  EXPECT_EQ(got.load(), 42u);

  const unsigned ended = receiver.id();
  receiver.Join();
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageW(ended, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), platform_differences::kUnknownThreadError);
}

TEST_F(WindowTest, MsgWaitWakesForEventsAndNewMessages) {
  Recorder& recorder = NewRecorder();
  HWND hwnd = Create(&recorder);
  ASSERT_NE(hwnd, nullptr);
  // Auto-reset, so the successful wait below also clears it and the later waits can be woken only
  // by messages.
  UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  const HANDLE handles[] = {event.get()};

  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 10, QS_ALLINPUT), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(event.get()));
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);

  // A post from another thread while waiting.
  {
    Thread poster([hwnd] {
      // Gives the main thread time to enter the wait. The result is the same if the post comes
      // first, because the message is still new then.
      Sleep(20);
      return PostMessageW(hwnd, WM_USER + 4, 0, 0) ? 0u : 1u;
    });
    // With one handle, index 0 stands for the event and index 1, the handle count, for message
    // input.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  }
  // Input that the thread has looked at is no longer new.
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  // Times out although WM_USER + 4 is still queued, because PM_NOREMOVE left it there but marked
  // it as seen.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 10, QS_ALLINPUT), WAIT_TIMEOUT);
  ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 5, 0, 0));
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 0, QS_POSTMESSAGE), WAIT_OBJECT_0 + 1);
  // With no handles the input index is 0, so WAIT_OBJECT_0 means a message here. WM_USER + 5 still
  // counts as new after the wait above.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0)
      << "waiting does not mark input as seen";
}

}  // namespace
