// Thread handles, thread ids and the per-thread last error.
#include <windows.h>
#include <process.h>

#include <atomic>

#include <gtest/gtest.h>

#include "conformance/kernel_test_support.h"

namespace {

using conformance::UniqueHandle;

// Checks how a thread's life shows through its handle, its id and its own last-error value.
// GatedThread parks a thread on an event, so a test can inspect it while it is certain to be
// running, then open the gate and look again after exit. The gates are manual-reset events, so one
// SetEvent lets every thread waiting on them through. The structs given to the threads live on the
// test's stack and must outlast the threads' use of them.
struct GatedThread {
  HANDLE go;
  DWORD exit_code;
  static unsigned __stdcall Run(void* self) {
    auto* t = static_cast<GatedThread*>(self);
    WaitForSingleObject(t->go, INFINITE);
    return t->exit_code;
  }
};

TEST(Threads, HandleIsSignalledAtExitWithTheExitCode) {
  UniqueHandle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  GatedThread gated{go.get(), 42};
  unsigned id = 0;
  // _beginthreadex returns 0 on failure, so the null check works after the cast. The caller owns
  // the handle and must close it.
  UniqueHandle thread(reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, &GatedThread::Run, &gated, 0, &id)));
  ASSERT_NE(thread.get(), nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());

  DWORD code = 0;
  EXPECT_EQ(WaitForSingleObject(thread.get(), 10), WAIT_TIMEOUT);
  ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
  // A running thread reports STILL_ACTIVE in place of an exit code, so only the wait, not this
  // value, proves that a thread has ended.
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));

  ASSERT_TRUE(SetEvent(go.get()));
  EXPECT_EQ(WaitForSingleObject(thread.get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0) << "stays signalled";
  ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, 42u);

  SetLastError(0);
  EXPECT_FALSE(GetExitCodeThread(nullptr, &code));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Threads, WaitAllOnSeveralThreadHandles) {
  UniqueHandle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  GatedThread gated{go.get(), 7};
  // Both threads share one struct without a lock, as they only read it.
  UniqueHandle a(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &GatedThread::Run, &gated, 0, nullptr)));
  UniqueHandle b(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &GatedThread::Run, &gated, 0, nullptr)));
  const HANDLE both[] = {a.get(), b.get()};
  // With the gate closed neither thread can finish, so the wait-all has to time out.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(go.get()));
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
}

TEST(Threads, ThreadRunsToCompletionAfterItsHandleIsClosed) {
  UniqueHandle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  struct Context {
    HANDLE go;
    HANDLE done;
    std::atomic<DWORD> thread_id{0};
  } context{go.get(), done.get()};
  unsigned id = 0;
  const uintptr_t handle = _beginthreadex(
      nullptr, 0,
      [](void* raw) -> unsigned {
        auto* c = static_cast<Context*>(raw);
        WaitForSingleObject(c->go, INFINITE);
        // Stored before done is set, so the test, which waits for done, reads the finished value.
        c->thread_id = GetCurrentThreadId();
        SetEvent(c->done);
        return 0;
      },
      &context, 0, &id);
  ASSERT_NE(handle, 0u);
  // Closed while the gate still holds the thread back, so it can't have finished already. Closing
  // a handle doesn't stop the thread.
  ASSERT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(handle)));
  ASSERT_TRUE(SetEvent(go.get()));
  // With the thread handle gone, this event is the only sign of progress. The limit of 10 seconds
  // turns a lost thread into a failure instead of a hang.
  ASSERT_EQ(WaitForSingleObject(done.get(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(context.thread_id.load(), id) << "thrdaddr receives the new thread's id";
}

TEST(Threads, LastErrorIsPerThread) {
  SetLastError(1111);
  // Starts at something other than the 0 expected from a new thread, so a missing store shows.
  std::atomic<DWORD> seen_at_start{0xFFFF};
  std::atomic<DWORD> seen_after_set{0};
  {
    conformance::Thread thread([&] {
      seen_at_start = GetLastError();
      SetLastError(2222);
      Sleep(10);
      seen_after_set = GetLastError();
      return 0u;
    });
  }
  EXPECT_EQ(seen_at_start.load(), 0u);
  EXPECT_EQ(seen_after_set.load(), 2222u);
  // The value must also survive starting and joining the thread in between.
  EXPECT_EQ(GetLastError(), 1111u);
}

TEST(Process, IdsAndModuleHandle) {
  EXPECT_NE(GetCurrentProcessId(), 0u);
  EXPECT_EQ(GetCurrentProcessId(), GetCurrentProcessId());
  EXPECT_NE(GetCurrentThreadId(), 0u);
  EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
  // The handle of the program's own module is the same on each call and takes no reference, so it
  // is not released.
  EXPECT_EQ(GetModuleHandleW(nullptr), GetModuleHandleW(nullptr));
}

}  // namespace
