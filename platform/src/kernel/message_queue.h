// Per-thread message queues: what windows and thread messages are posted to.
#ifndef OVLEN_WINAPI_KERNEL_MESSAGE_QUEUE_H_
#define OVLEN_WINAPI_KERNEL_MESSAGE_QUEUE_H_

#include <memory>

#include "kernel/sync.h"
#include "winapi/user.h"

namespace ovlen::winapi {

// One posted message; counted live from its post until freed.
struct MessageNode {
  MSG msg;
  MessageNode* next = nullptr;
};

// A message stamped with the current time; null when out of memory.
std::unique_ptr<MessageNode> NewMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);


// What GetMessageW/PeekMessageW look for.
struct Filter;

// A thread's posted messages, FIFO. As a waitable object it is signalled when
// a message arrived since the owner last looked at the queue (the "new input"
// state of Windows queues), which is what MsgWaitForMultipleObjects waits for.
class MessageQueue final : public Waitable {
 public:
  explicit MessageQueue(DWORD owner) : owner_(owner) {}
  ~MessageQueue() override;

  DWORD owner() const { return owner_; }

  bool IsSignaledLocked() override;
  // A wait does not mark the input as seen; only looking at the queue does.

  enum class PostResult { kPosted, kClosed, kQuotaExceeded };
  // Takes `node` (leaving it null) when kPosted; otherwise it stays the
  // caller's. Past the posted-message limit the post is refused. Links the
  // node last, after everything that can fail.
  PostResult Post(std::unique_ptr<MessageNode>& node) noexcept;
  void PostQuit(int exit_code);
  // The first message that matches, removed if `remove`; WM_QUIT once no
  // posted message matches. Marks the queue's input as seen.
  bool Retrieve(const Filter& filter, bool remove, MSG* out);
  // Drops every message posted to hwnd.
  void Purge(HWND hwnd);
  // Refuses further posts and frees what is queued.
  void Close();
  // Only the owner thread waits on its queue, so one mask at a time.
  void SetWakeMask(DWORD mask);

 private:
  // REQUIRES: mu held.
  void Unlink(MessageNode* prev, MessageNode* node);

  const DWORD owner_;
  MessageNode* head_ = nullptr;  // guarded by mu
  MessageNode* tail_ = nullptr;  // guarded by mu
  bool changed_ = false;         // guarded by mu
  bool quit_ = false;            // guarded by mu
  int quit_code_ = 0;            // guarded by mu
  bool closed_ = false;          // guarded by mu
  long posted_ = 0;              // messages queued, guarded by mu
  DWORD wake_mask_ = QS_ALLINPUT;  // guarded by mu
};

// The last error of a refused post: `closed` names what was not there
// (ERROR_INVALID_WINDOW_HANDLE or ERROR_INVALID_THREAD_ID).
DWORD PostError(MessageQueue::PostResult result, DWORD closed);

// The calling thread's queue, created on first use; null when out of memory.
MessageQueue* CurrentQueue();
// The calling thread's queue as an owner, for the windows it creates.
// REQUIRES: CurrentQueue() returned a queue on this thread.
std::shared_ptr<MessageQueue> ShareCurrentQueue();
// Whether the calling thread has a queue (and so perhaps windows).
bool HasCurrentQueue();
// Closes the calling thread's queue and forgets it; thread messages to the
// thread fail from now on. REQUIRES: HasCurrentQueue().
void CloseCurrentQueue();

}  // namespace ovlen::winapi

#endif  // OVLEN_WINAPI_KERNEL_MESSAGE_QUEUE_H_
