// Per-thread message queues: posting to a thread, retrieving and waiting.
#include "kernel/message_queue.h"

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>

#include "ovlen_standin.h"

namespace ovlen::winapi {

using standin::CountLive;
using standin::Live;

namespace {

constexpr long kDefaultPostedMessageLimit = 10000;
// Relaxed access is enough: the number stands alone and publishes no other data. A change applies
// from the next post.
std::atomic<long> g_posted_message_limit{kDefaultPostedMessageLimit};

long PostedMessageLimit() { return g_posted_message_limit.load(std::memory_order_relaxed); }

// A function and not a constexpr constant, because reinterpret_cast is not allowed in a constant
// expression.
HWND ThreadMessagesOnly() { return reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)); }

// Frees the whole chain from node on, so a single node must have its next cleared first. Null is
// fine.
void FreeNodes(MessageNode* node) {
  long freed = 0;
  while (node != nullptr) {
    MessageNode* next = node->next;
    delete node;
    node = next;
    ++freed;
  }
  if (freed != 0) CountLive(Live::kMessage, static_cast<int>(-freed));
}

}  // namespace

struct Filter {
  HWND hwnd;  // null: any; ThreadMessagesOnly(): thread messages only
  UINT min;
  UINT max;

  bool Matches(const MSG& msg) const {
    if (hwnd == ThreadMessagesOnly()) {
      if (msg.hwnd != nullptr) return false;
    } else if (hwnd != nullptr && msg.hwnd != hwnd) {
      return false;
    }
    // Only 0 and 0 together mean no range. With min 0 and max 5 the range is real, and with min 5
    // and max 0 nothing matches.
    return (min == 0 && max == 0) || (msg.message >= min && msg.message <= max);
  }
};

// Uses nothrow new so that callers can turn a null into a last error. The node is not counted live
// until Post links it.
std::unique_ptr<MessageNode> NewMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  std::unique_ptr<MessageNode> node(new (std::nothrow) MessageNode);
  if (node == nullptr) return nullptr;
  node->msg.hwnd = hwnd;
  node->msg.message = msg;
  node->msg.wParam = wparam;
  node->msg.lParam = lparam;
  // Keeps 32 bits of the millisecond count, which wrap after about 49.7 days; compare two times by
  // unsigned subtraction.
  node->msg.time = static_cast<DWORD>(SteadyMilliseconds());
  node->msg.pt = POINT{0, 0};
  return node;
}

// --- MessageQueue ------------------------------------------------------------

MessageQueue::~MessageQueue() { FreeNodes(head_); }

// PostQuit sets changed_ too, so a quit wakes the same masks as a post. QS_ALLINPUT passes through
// its QS_POSTMESSAGE bit; QS_KEY alone never does.
bool MessageQueue::IsSignaledLocked() {
  return changed_ && (wake_mask_ & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) != 0;
}

// The node comes by reference so that a refused one stays with the caller, whose unique_ptr frees
// it.
MessageQueue::PostResult MessageQueue::Post(std::unique_ptr<MessageNode>& node) noexcept {
  std::lock_guard<std::mutex> lock(mu);
  if (closed_) return PostResult::kClosed;
  // With a limit of 10000, the post that finds 9999 queued is accepted and the next is refused.
  if (posted_ >= PostedMessageLimit()) return PostResult::kQuotaExceeded;
  // Nothing below fails: once linked, the node is the queue's.
  CountLive(Live::kMessage, +1);
  ++posted_;
  MessageNode* linked = node.release();
  linked->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = linked;
  } else {
    head_ = linked;
  }
  tail_ = linked;
  // Set before the wake, since IsSignaledLocked reads it to decide whether a waiter may go on.
  changed_ = true;
  WakeWaitersLocked();
  return PostResult::kPosted;
}

// Meant for refused posts only: kPosted would also come out as `closed`.
DWORD PostError(MessageQueue::PostResult result, DWORD closed) {
  return result == MessageQueue::PostResult::kQuotaExceeded ? ERROR_NOT_ENOUGH_QUOTA : closed;
}

// Sets a flag and queues no node, so neither memory nor the quota can stop it. A second call
// before retrieval replaces the exit code, and one WM_QUIT results.
void MessageQueue::PostQuit(int exit_code) {
  std::lock_guard<std::mutex> lock(mu);
  quit_ = true;
  quit_code_ = exit_code;
  changed_ = true;
  WakeWaitersLocked();
}

bool MessageQueue::Retrieve(const Filter& filter, bool remove, MSG* out) {
  MessageNode* taken = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Cleared even if nothing matches below. Post sets it under the same mutex, so a message
    // arriving after this search signals the queue again and GetMessageW cannot sleep through it.
    changed_ = false;
    MessageNode* prev = nullptr;
    for (MessageNode* node = head_; node != nullptr; prev = node, node = node->next) {
      if (!filter.Matches(node->msg)) continue;
      *out = node->msg;
      if (!remove) return true;
      Unlink(prev, node);
      --posted_;
      taken = node;
      break;
    }
    if (taken == nullptr) {
      if (!quit_) return false;
      *out = MSG{};
      out->message = WM_QUIT;
      // Widened through the signed type, so an exit code of -1 becomes all ones and not 0xFFFFFFFF
      // on 64-bit.
      out->wParam = static_cast<WPARAM>(static_cast<LONG_PTR>(quit_code_));
      out->time = static_cast<DWORD>(SteadyMilliseconds());
      // A peek without removal leaves the quit pending, to be reported again.
      if (remove) quit_ = false;
      return true;
    }
  }
  // Freed after the lock is released, to keep the time posters are blocked short.
  FreeNodes(taken);
  return true;
}

// Leaves changed_ alone, so a wait may still end for a message dropped here; a reader must cope
// with finding nothing.
void MessageQueue::Purge(HWND hwnd) {
  MessageNode* dropped = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    MessageNode* prev = nullptr;
    for (MessageNode* node = head_; node != nullptr;) {
      // Read first, because Unlink clears node->next and the dropped chain then reuses it.
      MessageNode* next = node->next;
      if (node->msg.hwnd == hwnd) {
        Unlink(prev, node);
        --posted_;
        node->next = dropped;
        dropped = node;
      } else {
        prev = node;
      }
      node = next;
    }
  }
  FreeNodes(dropped);
}

void MessageQueue::Close() {
  MessageNode* dropped;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Stays set for good: windows may still share this queue, and a post through them must get
    // kClosed.
    closed_ = true;
    dropped = head_;
    head_ = tail_ = nullptr;
    posted_ = 0;
  }
  FreeNodes(dropped);
}

void MessageQueue::SetWakeMask(DWORD mask) {
  std::lock_guard<std::mutex> lock(mu);
  wake_mask_ = mask;
}

// The caller adjusts posted_. For a sole node prev is null, so head_ and tail_ both become null.
void MessageQueue::Unlink(MessageNode* prev, MessageNode* node) {
  if (prev != nullptr) {
    prev->next = node->next;
  } else {
    head_ = node->next;
  }
  if (tail_ == node) tail_ = prev;
  // Without this, Retrieve would hand FreeNodes the rest of the live queue along with the taken
  // node.
  node->next = nullptr;
}

// --- The queues of the process -----------------------------------------------

namespace {

// Queues by owner thread id, for PostThreadMessageW.
struct QueueRegistry {
  // Taken before a queue's own mu when both are needed, as in PostThreadMessageW; never lock them
  // the other way round.
  std::mutex mu;
  std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> queues;
};

QueueRegistry& Queues() {
  static QueueRegistry* registry = new QueueRegistry;  // never destroyed: used at exit
  return *registry;
}

// The calling thread's queue; freed with its windows when the thread ends.
struct ThreadQueue {
  std::shared_ptr<MessageQueue> queue;
  // The body runs before the member is destroyed, so the queue is still there for the cleanup.
  ~ThreadQueue() { FinishThreadWindowing(); }
};
thread_local ThreadQueue t_queue;

}  // namespace

MessageQueue* CurrentQueue() {
  if (t_queue.queue != nullptr) return t_queue.queue.get();
  try {
    auto queue = std::make_shared<MessageQueue>(GetCurrentThreadId());
    QueueRegistry& registry = Queues();
    std::lock_guard<std::mutex> lock(registry.mu);
    // Registered before t_queue is set: if the insertion throws, t_queue stays null and the next
    // call tries again.
    registry.queues[queue->owner()] = queue;
    t_queue.queue = std::move(queue);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return t_queue.queue.get();
}

std::shared_ptr<MessageQueue> ShareCurrentQueue() { return t_queue.queue; }

bool HasCurrentQueue() { return t_queue.queue != nullptr; }

void CloseCurrentQueue() {
  const DWORD me = GetCurrentThreadId();
  // The move empties t_queue, so HasCurrentQueue is false from here on, while the local pointer
  // keeps the queue alive until Close has run.
  std::shared_ptr<MessageQueue> queue = std::move(t_queue.queue);
  {
    QueueRegistry& registry = Queues();
    std::lock_guard<std::mutex> lock(registry.mu);
    auto it = registry.queues.find(me);
    // CurrentQueue overwrites whatever is stored under an id, so only an entry that still holds
    // this very queue is erased.
    if (it != registry.queues.end() && it->second == queue) registry.queues.erase(it);
  }
  queue->Close();
}

namespace {

// The checks GetMessageW and PeekMessageW share: the calling thread's queue,
// or null with the last error set.
MessageQueue* QueueToRead(LPMSG msg, HWND filter_window) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (filter_window != nullptr && filter_window != ThreadMessagesOnly() &&
      IsWindow(filter_window) == FALSE) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  MessageQueue* queue = CurrentQueue();
  if (queue == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return queue;
}

}  // namespace
}  // namespace ovlen::winapi

namespace ovlen::standin {

// Zero or a negative limit restores the default of 10000.
void SetPostedMessageLimitForTesting(long limit) {
  winapi::g_posted_message_limit.store(limit > 0 ? limit : winapi::kDefaultPostedMessageLimit,
                                       std::memory_order_relaxed);
}

}  // namespace ovlen::standin

using ovlen::winapi::Filter;
using ovlen::winapi::MessageNode;
using ovlen::winapi::MessageQueue;

BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  std::unique_ptr<MessageNode> node = ovlen::winapi::NewMessage(nullptr, Msg, wParam, lParam);
  if (node == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto& registry = ovlen::winapi::Queues();
  // Held across Post, so the owner cannot erase the entry while it is in use. The node was
  // allocated beforehand, outside the lock.
  std::lock_guard<std::mutex> lock(registry.mu);
  auto it = registry.queues.find(idThread);
  // An unknown thread is treated as a closed queue, so both end in ERROR_INVALID_THREAD_ID.
  const MessageQueue::PostResult result =
      it != registry.queues.end() ? it->second->Post(node) : MessageQueue::PostResult::kClosed;
  if (result != MessageQueue::PostResult::kPosted) {
    SetLastError(ovlen::winapi::PostError(result, ERROR_INVALID_THREAD_ID));
    return FALSE;
  }
  return TRUE;
}

void WINAPI PostQuitMessage(int nExitCode) {
  if (MessageQueue* queue = ovlen::winapi::CurrentQueue()) queue->PostQuit(nExitCode);
}

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  MessageQueue* queue = ovlen::winapi::QueueToRead(lpMsg, hWnd);
  if (queue == nullptr) return -1;
  const Filter filter{hWnd, wMsgFilterMin, wMsgFilterMax};
  for (;;) {
    // Tests the message itself, so a WM_QUIT posted like any other message also returns FALSE.
    if (queue->Retrieve(filter, true, lpMsg)) return lpMsg->message == WM_QUIT ? FALSE : TRUE;
    // Retrieve marked the input as seen: the wait ends at the next post.
    queue->SetWakeMask(QS_ALLINPUT);
    ovlen::winapi::Waitable* waitable = queue;
    // The new message may not match the filter, so waking only leads to another Retrieve.
    ovlen::winapi::WaitForObjects(&waitable, 1, false, INFINITE);
  }
}

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                         UINT wRemoveMsg) {
  MessageQueue* queue = ovlen::winapi::QueueToRead(lpMsg, hWnd);
  if (queue == nullptr) return FALSE;
  const Filter filter{hWnd, wMsgFilterMin, wMsgFilterMax};
  return queue->Retrieve(filter, (wRemoveMsg & PM_REMOVE) != 0, lpMsg) ? TRUE : FALSE;
}

BOOL WINAPI TranslateMessage(const MSG* /*lpMsg*/) { return FALSE; }

DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                       DWORD dwMilliseconds, DWORD dwWakeMask) {
  // At most 63 handles, as the queue takes a place of its own. A null pHandles is accepted when
  // nCount is 0.
  if (nCount > MAXIMUM_WAIT_OBJECTS - 1 || (nCount > 0 && pHandles == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  MessageQueue* queue = ovlen::winapi::CurrentQueue();
  if (queue == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return WAIT_FAILED;
  }
  // Shared ownership for the length of the wait, so closing a handle meanwhile does not free an
  // object being waited on.
  std::shared_ptr<ovlen::winapi::KernelObject> held[MAXIMUM_WAIT_OBJECTS];
  ovlen::winapi::Waitable* objects[MAXIMUM_WAIT_OBJECTS + 1];
  for (DWORD i = 0; i < nCount; ++i) {
    held[i] = ovlen::winapi::Handles().Get(pHandles[i]);
    if (held[i] == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objects[i] = held[i].get();
  }
  // Placed last so that its index is nCount: with two handles, a new message gives WAIT_OBJECT_0 +
  // 2.
  objects[nCount] = queue;
  // The mask outlasts this call, which is why GetMessageW sets its own before it waits.
  queue->SetWakeMask(dwWakeMask);
  return ovlen::winapi::WaitForObjects(objects, nCount + 1, fWaitAll != FALSE, dwMilliseconds);
}
