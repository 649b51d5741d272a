// Window classes, message-only windows, registered messages and the
// per-thread message queues.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/sync.h"
#include "ovlen_standin.h"
#include "winapi/user.h"

namespace ovlen::winapi {
namespace {

using standin::CountLive;
using standin::Live;

// --- Message queues ----------------------------------------------------------

struct MessageNode {
  MSG msg;
  MessageNode* next = nullptr;
};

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

// What GetMessageW/PeekMessageW look for.
struct Filter {
  HWND hwnd;  // null: any; (HWND)-1: thread messages only
  UINT min;
  UINT max;

  bool Matches(const MSG& msg) const {
    if (hwnd == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) {
      if (msg.hwnd != nullptr) return false;
    } else if (hwnd != nullptr && msg.hwnd != hwnd) {
      return false;
    }
    return (min == 0 && max == 0) || (msg.message >= min && msg.message <= max);
  }
};

// A thread's posted messages, FIFO. As a waitable object it is signalled when
// a message arrived since the owner last looked at the queue (the "new input"
// state of Windows queues), which is what MsgWaitForMultipleObjects waits for.
class MessageQueue final : public Waitable {
 public:
  explicit MessageQueue(DWORD owner) : owner_(owner) {}
  ~MessageQueue() override { FreeNodes(head_); }

  DWORD owner() const { return owner_; }

  bool IsSignaledLocked() override {
    return changed_ && (wake_mask_ & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) != 0;
  }
  // A wait does not mark the input as seen; only looking at the queue does.

  // Takes ownership of node, unless the queue is closed (then false).
  bool Post(MessageNode* node) {
    std::lock_guard<std::mutex> lock(mu);
    if (closed_) return false;
    node->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = node;
    } else {
      head_ = node;
    }
    tail_ = node;
    CountLive(Live::kMessage, +1);
    changed_ = true;
    WakeWaitersLocked();
    return true;
  }

  void PostQuit(int exit_code) {
    std::lock_guard<std::mutex> lock(mu);
    quit_ = true;
    quit_code_ = exit_code;
    changed_ = true;
    WakeWaitersLocked();
  }

  // The first message that matches, removed if `remove`; WM_QUIT once no
  // posted message matches. Marks the queue's input as seen.
  bool Retrieve(const Filter& filter, bool remove, MSG* out) {
    MessageNode* taken = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu);
      changed_ = false;
      MessageNode* prev = nullptr;
      for (MessageNode* node = head_; node != nullptr; prev = node, node = node->next) {
        if (!filter.Matches(node->msg)) continue;
        *out = node->msg;
        if (!remove) return true;
        Unlink(prev, node);
        taken = node;
        break;
      }
      if (taken == nullptr) {
        if (!quit_) return false;
        *out = MSG{};
        out->message = WM_QUIT;
        out->wParam = static_cast<WPARAM>(static_cast<LONG_PTR>(quit_code_));
        out->time = static_cast<DWORD>(SteadyMilliseconds());
        if (remove) quit_ = false;
        return true;
      }
    }
    FreeNodes(taken);
    return true;
  }

  // Drops every message posted to hwnd.
  void Purge(HWND hwnd) {
    MessageNode* dropped = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu);
      MessageNode* prev = nullptr;
      for (MessageNode* node = head_; node != nullptr;) {
        MessageNode* next = node->next;
        if (node->msg.hwnd == hwnd) {
          Unlink(prev, node);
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

  // Refuses further posts and frees what is queued.
  void Close() {
    MessageNode* dropped;
    {
      std::lock_guard<std::mutex> lock(mu);
      closed_ = true;
      dropped = head_;
      head_ = tail_ = nullptr;
    }
    FreeNodes(dropped);
  }

  // Only the owner thread waits on its queue, so one mask at a time.
  void SetWakeMask(DWORD mask) {
    std::lock_guard<std::mutex> lock(mu);
    wake_mask_ = mask;
  }

 private:
  // REQUIRES: mu held.
  void Unlink(MessageNode* prev, MessageNode* node) {
    if (prev != nullptr) {
      prev->next = node->next;
    } else {
      head_ = node->next;
    }
    if (tail_ == node) tail_ = prev;
    node->next = nullptr;
  }
  const DWORD owner_;
  MessageNode* head_ = nullptr;  // guarded by mu
  MessageNode* tail_ = nullptr;  // guarded by mu
  bool changed_ = false;         // guarded by mu
  bool quit_ = false;            // guarded by mu
  int quit_code_ = 0;            // guarded by mu
  bool closed_ = false;          // guarded by mu
  DWORD wake_mask_ = QS_ALLINPUT;  // guarded by mu
};

// Queues by owner thread id, for PostThreadMessageW.
struct QueueRegistry {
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
  ~ThreadQueue() { FinishThreadWindowing(); }
};
thread_local ThreadQueue t_queue;

// The calling thread's queue, created on first use; null when out of memory.
MessageQueue* CurrentQueue() {
  if (t_queue.queue != nullptr) return t_queue.queue.get();
  try {
    auto queue = std::make_shared<MessageQueue>(GetCurrentThreadId());
    QueueRegistry& registry = Queues();
    std::lock_guard<std::mutex> lock(registry.mu);
    registry.queues[queue->owner()] = queue;
    t_queue.queue = std::move(queue);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return t_queue.queue.get();
}

// --- Atoms: class names and registered messages ------------------------------

// Windows keeps class names and registered message names in one
// case-insensitive atom table; so do we.
std::wstring FoldCase(std::wstring_view name) {
  std::wstring folded(name);
  for (wchar_t& c : folded) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return folded;
}

constexpr UINT kFirstAtom = 0xC000;
constexpr UINT kLastAtom = 0xFFFF;

struct AtomTable {
  std::mutex mu;
  std::map<std::wstring, ATOM, std::less<>> atoms;
  UINT next = kFirstAtom;
};

AtomTable& Atoms() {
  static AtomTable* table = new AtomTable;  // never destroyed: used at exit
  return *table;
}

// 0 when the table is full. May throw std::bad_alloc.
ATOM AddAtom(std::wstring_view name) {
  std::wstring folded = FoldCase(name);
  AtomTable& table = Atoms();
  std::lock_guard<std::mutex> lock(table.mu);
  auto it = table.atoms.find(folded);
  if (it != table.atoms.end()) return it->second;
  if (table.next > kLastAtom) return 0;
  const auto atom = static_cast<ATOM>(table.next++);
  table.atoms.emplace(std::move(folded), atom);
  return atom;
}

// 0 if the name was never added.
ATOM FindAtom(std::wstring_view name) {
  std::wstring folded = FoldCase(name);
  AtomTable& table = Atoms();
  std::lock_guard<std::mutex> lock(table.mu);
  auto it = table.atoms.find(folded);
  return it == table.atoms.end() ? 0 : it->second;
}

bool IsIntAtom(LPCWSTR name) { return (reinterpret_cast<ULONG_PTR>(name) >> 16) == 0; }

// --- Classes -----------------------------------------------------------------

struct WindowClass {
  ATOM atom = 0;
  std::wstring name;
  UINT style = 0;
  WNDPROC proc = nullptr;
  int cb_wnd_extra = 0;
  HINSTANCE instance = nullptr;
  long windows = 0;  // guarded by ClassTable::mu
};

struct ClassTable {
  std::mutex mu;
  std::unordered_map<ATOM, std::shared_ptr<WindowClass>> classes;
};

ClassTable& Classes() {
  static ClassTable* table = new ClassTable;  // never destroyed: used at exit
  return *table;
}

// The atom that lpClassName names, or 0.
ATOM ClassAtom(LPCWSTR class_name) {
  if (class_name == nullptr) return 0;
  if (IsIntAtom(class_name)) return static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(class_name));
  return FindAtom(class_name);
}

// --- Windows -----------------------------------------------------------------

struct Window {
  DWORD owner = 0;
  std::shared_ptr<MessageQueue> queue;
  std::shared_ptr<WindowClass> window_class;
  std::atomic<WNDPROC> proc{nullptr};
  std::atomic<LONG_PTR> user_data{0};
  std::atomic<LONG_PTR> id{0};
  std::atomic<LONG_PTR> style{0};
  std::atomic<LONG_PTR> ex_style{0};
  HINSTANCE instance = nullptr;
  std::mutex extra_mu;
  std::vector<unsigned char> extra;  // cbWndExtra bytes, guarded by extra_mu
  bool destroying = false;           // owner thread only
};

// Process-wide window table, with the same generation scheme as kernel
// handles. A window is only destroyed by its owner thread (DestroyWindow, or
// the thread's exit), so the owner may use a Window* outside the lock; other
// threads use a window only under the shared lock.
class WindowTable {
 public:
  HWND Insert(std::unique_ptr<Window> window) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    try {
      uint32_t index;
      if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
      } else {
        if (slots_.size() >= (1u << 29)) return nullptr;
        slots_.emplace_back();
        free_.reserve(slots_.capacity());
        index = static_cast<uint32_t>(slots_.size() - 1);
      }
      Slot& slot = slots_[index];
      slot.window = std::move(window);
      const uint64_t value = (static_cast<uint64_t>(slot.generation) << 32) |
                             (static_cast<uint64_t>(index + 1) << 2);
      return reinterpret_cast<HWND>(static_cast<uintptr_t>(value));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // Calls fn(Window&) under the shared lock; false for an invalid window.
  template <typename Fn>
  bool With(HWND hwnd, Fn&& fn) {
    std::shared_lock<std::shared_mutex> lock(mu_);
    Window* window = FindLocked(hwnd);
    if (window == nullptr) return false;
    fn(*window);
    return true;
  }

  // For the owner thread: the window stays valid until the owner destroys it.
  Window* FindForOwner(HWND hwnd) {
    std::shared_lock<std::shared_mutex> lock(mu_);
    Window* window = FindLocked(hwnd);
    return window != nullptr && window->owner == GetCurrentThreadId() ? window : nullptr;
  }

  std::unique_ptr<Window> Remove(HWND hwnd) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (FindLocked(hwnd) == nullptr) return nullptr;
    Slot& slot = slots_[IndexOf(hwnd)];
    std::unique_ptr<Window> window = std::move(slot.window);
    if (++slot.generation == 0) slot.generation = 1;
    free_.push_back(IndexOf(hwnd));
    return window;
  }

  // Removes every window of thread `owner`, with their handles.
  std::vector<std::pair<HWND, std::unique_ptr<Window>>> RemoveOwnedBy(DWORD owner) {
    std::vector<std::pair<HWND, std::unique_ptr<Window>>> removed;
    std::unique_lock<std::shared_mutex> lock(mu_);
    for (uint32_t index = 0; index < slots_.size(); ++index) {
      Slot& slot = slots_[index];
      if (slot.window == nullptr || slot.window->owner != owner) continue;
      const uint64_t value = (static_cast<uint64_t>(slot.generation) << 32) |
                             (static_cast<uint64_t>(index + 1) << 2);
      try {
        removed.emplace_back(reinterpret_cast<HWND>(static_cast<uintptr_t>(value)),
                             std::move(slot.window));
      } catch (const std::bad_alloc&) {
        // Out of memory at thread exit: leave the window in place; its queue
        // is closed, so posts to it fail.
        continue;
      }
      if (++slot.generation == 0) slot.generation = 1;
      free_.push_back(index);
    }
    return removed;
  }

 private:
  struct Slot {
    uint32_t generation = 1;
    std::unique_ptr<Window> window;
  };
  static uint32_t IndexOf(HWND hwnd) {
    return (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwnd)) >> 2) - 1;
  }
  Window* FindLocked(HWND hwnd) {
    const uint64_t value = reinterpret_cast<uintptr_t>(hwnd);
    const auto low = static_cast<uint32_t>(value);
    if ((low & 3u) != 0 || low == 0) return nullptr;
    const uint32_t index = (low >> 2) - 1;
    if (index >= slots_.size()) return nullptr;
    Slot& slot = slots_[index];
    if (slot.generation != static_cast<uint32_t>(value >> 32)) return nullptr;
    return slot.window.get();
  }

  std::shared_mutex mu_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
};

WindowTable& Windows() {
  static WindowTable* table = new WindowTable;  // never destroyed: used at exit
  return *table;
}

// Releases what a removed window holds; its messages are dropped from the
// queue, so none is ever delivered under a later window's handle.
void RetireWindow(HWND hwnd, std::unique_ptr<Window> window) {
  window->queue->Purge(hwnd);
  {
    ClassTable& classes = Classes();
    std::lock_guard<std::mutex> lock(classes.mu);
    --window->window_class->windows;
  }
  CountLive(Live::kWindow, -1);
}

LRESULT CallProc(Window* window, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  WNDPROC proc = window->proc.load(std::memory_order_acquire);
  return proc != nullptr ? proc(hwnd, msg, wparam, lparam) : DefWindowProcW(hwnd, msg, wparam, lparam);
}

// Sends WM_DESTROY and WM_NCDESTROY, then removes the window.
// REQUIRES: called on the owner thread.
void DestroyOwnedWindow(HWND hwnd, Window* window) {
  window->destroying = true;
  CallProc(window, hwnd, WM_DESTROY, 0, 0);
  CallProc(window, hwnd, WM_NCDESTROY, 0, 0);
  std::unique_ptr<Window> removed = Windows().Remove(hwnd);
  if (removed != nullptr) RetireWindow(hwnd, std::move(removed));
}

// Ends a creation that the window procedure refused.
void AbortCreation(HWND hwnd) {
  Window* window = Windows().FindForOwner(hwnd);
  if (window == nullptr || window->destroying) return;  // destroyed meanwhile
  window->destroying = true;
  CallProc(window, hwnd, WM_NCDESTROY, 0, 0);
  std::unique_ptr<Window> removed = Windows().Remove(hwnd);
  if (removed != nullptr) RetireWindow(hwnd, std::move(removed));
}

HWND ThreadMessagesOnly() { return reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)); }

// Checks the window filter of GetMessageW/PeekMessageW.
bool ValidFilterWindow(HWND hwnd) {
  if (hwnd == nullptr || hwnd == ThreadMessagesOnly()) return true;
  return IsWindow(hwnd) != FALSE;
}

}  // namespace

void FinishThreadWindowing() {
  if (t_queue.queue == nullptr) return;
  const DWORD me = GetCurrentThreadId();
  for (auto& [hwnd, window] : Windows().RemoveOwnedBy(me)) RetireWindow(hwnd, std::move(window));
  std::shared_ptr<MessageQueue> queue = std::move(t_queue.queue);
  {
    QueueRegistry& registry = Queues();
    std::lock_guard<std::mutex> lock(registry.mu);
    auto it = registry.queues.find(me);
    if (it != registry.queues.end() && it->second == queue) registry.queues.erase(it);
  }
  queue->Close();
}

}  // namespace ovlen::winapi

using ovlen::winapi::ClassTable;
using ovlen::winapi::Filter;
using ovlen::winapi::MessageNode;
using ovlen::winapi::MessageQueue;
using ovlen::winapi::Window;
using ovlen::winapi::WindowClass;

// --- Classes -------------------------------------------------------------------

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx) {
  if (ovlen::standin::ShouldFail("RegisterClassExW")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (lpwcx == nullptr || lpwcx->cbSize != sizeof(WNDCLASSEXW) || lpwcx->lpszClassName == nullptr ||
      lpwcx->cbWndExtra < 0 || lpwcx->cbClsExtra < 0 ||
      (!ovlen::winapi::IsIntAtom(lpwcx->lpszClassName) && lpwcx->lpszClassName[0] == L'\0')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    ATOM atom;
    std::wstring name;
    if (ovlen::winapi::IsIntAtom(lpwcx->lpszClassName)) {
      atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(lpwcx->lpszClassName));
    } else {
      name = lpwcx->lpszClassName;
      atom = ovlen::winapi::AddAtom(name);
    }
    if (atom == 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    auto window_class = std::make_shared<WindowClass>();
    window_class->atom = atom;
    window_class->name = std::move(name);
    window_class->style = lpwcx->style;
    window_class->proc = lpwcx->lpfnWndProc;
    window_class->cb_wnd_extra = lpwcx->cbWndExtra;
    window_class->instance = lpwcx->hInstance;
    ClassTable& classes = ovlen::winapi::Classes();
    std::lock_guard<std::mutex> lock(classes.mu);
    if (!classes.classes.emplace(atom, std::move(window_class)).second) {
      SetLastError(ERROR_CLASS_ALREADY_EXISTS);
      return 0;
    }
    ovlen::standin::CountLive(ovlen::standin::Live::kWindowClass, +1);
    return atom;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE /*hInstance*/) {
  const ATOM atom = ovlen::winapi::ClassAtom(lpClassName);
  std::shared_ptr<WindowClass> removed;  // released after the lock
  ClassTable& classes = ovlen::winapi::Classes();
  std::lock_guard<std::mutex> lock(classes.mu);
  auto it = classes.classes.find(atom);
  if (atom == 0 || it == classes.classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (it->second->windows != 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  removed = std::move(it->second);
  classes.classes.erase(it);
  ovlen::standin::CountLive(ovlen::standin::Live::kWindowClass, -1);
  return TRUE;
}

// --- Windows -------------------------------------------------------------------

HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName,
                            DWORD dwStyle, int X, int Y, int nWidth, int nHeight, HWND hWndParent,
                            HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
  if (ovlen::standin::ShouldFail("CreateWindowExW")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (hWndParent != nullptr && hWndParent != HWND_MESSAGE && IsWindow(hWndParent) == FALSE) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  MessageQueue* queue = ovlen::winapi::CurrentQueue();
  if (queue == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::shared_ptr<WindowClass> window_class;
  {
    const ATOM atom = ovlen::winapi::ClassAtom(lpClassName);
    ClassTable& classes = ovlen::winapi::Classes();
    std::lock_guard<std::mutex> lock(classes.mu);
    auto it = classes.classes.find(atom);
    if (atom == 0 || it == classes.classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    window_class = it->second;
    ++window_class->windows;  // undone by RetireWindow, or below
  }
  std::unique_ptr<Window> window;
  HWND hwnd = nullptr;
  try {
    window = std::make_unique<Window>();
    window->owner = GetCurrentThreadId();
    window->queue = ovlen::winapi::t_queue.queue;
    window->window_class = window_class;
    window->proc.store(window_class->proc, std::memory_order_relaxed);
    window->id.store(reinterpret_cast<LONG_PTR>(hMenu), std::memory_order_relaxed);
    window->style.store(static_cast<LONG_PTR>(static_cast<LONG>(dwStyle)), std::memory_order_relaxed);
    window->ex_style.store(static_cast<LONG_PTR>(dwExStyle), std::memory_order_relaxed);
    window->instance = hInstance;
    window->extra.assign(static_cast<size_t>(window_class->cb_wnd_extra), 0);
    hwnd = ovlen::winapi::Windows().Insert(std::move(window));
  } catch (const std::bad_alloc&) {
    hwnd = nullptr;
  }
  if (hwnd == nullptr) {
    ClassTable& classes = ovlen::winapi::Classes();
    std::lock_guard<std::mutex> lock(classes.mu);
    --window_class->windows;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ovlen::standin::CountLive(ovlen::standin::Live::kWindow, +1);

  CREATESTRUCTW create{};
  create.lpCreateParams = lpParam;
  create.hInstance = hInstance;
  create.hMenu = hMenu;
  create.hwndParent = hWndParent;
  create.cy = nHeight;
  create.cx = nWidth;
  create.y = Y;
  create.x = X;
  create.style = static_cast<LONG>(dwStyle);
  create.lpszName = lpWindowName;
  create.lpszClass = lpClassName;
  create.dwExStyle = dwExStyle;
  auto lparam = reinterpret_cast<LPARAM>(&create);

  Window* created = ovlen::winapi::Windows().FindForOwner(hwnd);
  if (created == nullptr) return nullptr;
  // A refused creation ends with WM_NCDESTROY alone, as on Windows.
  if (ovlen::winapi::CallProc(created, hwnd, WM_NCCREATE, 0, lparam) == FALSE) {
    ovlen::winapi::AbortCreation(hwnd);
    return nullptr;
  }
  if ((created = ovlen::winapi::Windows().FindForOwner(hwnd)) == nullptr) return nullptr;
  if (ovlen::winapi::CallProc(created, hwnd, WM_CREATE, 0, lparam) == -1) {
    ovlen::winapi::AbortCreation(hwnd);
    return nullptr;
  }
  return IsWindow(hwnd) != FALSE ? hwnd : nullptr;
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
  DWORD owner = 0;
  if (!ovlen::winapi::Windows().With(hWnd, [&](Window& window) { owner = window.owner; })) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (owner != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  Window* window = ovlen::winapi::Windows().FindForOwner(hWnd);
  if (window == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (!window->destroying) ovlen::winapi::DestroyOwnedWindow(hWnd, window);
  return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) {
  return ovlen::winapi::Windows().With(hWnd, [](Window&) {}) ? TRUE : FALSE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  DWORD owner = 0;
  if (!ovlen::winapi::Windows().With(hWnd, [&](Window& window) { owner = window.owner; })) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (lpdwProcessId != nullptr) *lpdwProcessId = GetCurrentProcessId();
  return owner;
}

namespace {

enum class LongResult { kOk, kBadWindow, kBadIndex };

// Reads (and, with `set`, replaces) the value at nIndex; *value in: the new
// value, out: the previous one.
LongResult AccessWindowLong(HWND hwnd, int index, bool set, LONG_PTR* value, size_t width) {
  LongResult result = LongResult::kBadIndex;
  const bool found = ovlen::winapi::Windows().With(hwnd, [&](Window& window) {
    std::atomic<LONG_PTR>* field = nullptr;
    switch (index) {
      case GWLP_USERDATA: field = &window.user_data; break;
      case GWLP_ID: field = &window.id; break;
      case GWL_STYLE: field = &window.style; break;
      case GWL_EXSTYLE: field = &window.ex_style; break;
      case GWLP_WNDPROC: {
        WNDPROC previous = set ? window.proc.exchange(reinterpret_cast<WNDPROC>(*value))
                               : window.proc.load();
        *value = reinterpret_cast<LONG_PTR>(previous);
        result = LongResult::kOk;
        return;
      }
      case GWLP_HINSTANCE:
        if (set) return;  // read-only here
        *value = reinterpret_cast<LONG_PTR>(window.instance);
        result = LongResult::kOk;
        return;
      default:
        break;
    }
    if (field != nullptr) {
      *value = set ? field->exchange(*value) : field->load();
      result = LongResult::kOk;
      return;
    }
    if (index < 0) return;
    std::lock_guard<std::mutex> lock(window.extra_mu);
    if (static_cast<size_t>(index) + width > window.extra.size()) return;
    LONG_PTR previous = 0;
    std::memcpy(&previous, window.extra.data() + index, width);
    if (set) std::memcpy(window.extra.data() + index, value, width);
    if (width == sizeof(LONG)) {
      LONG narrow;
      std::memcpy(&narrow, &previous, sizeof(narrow));
      previous = narrow;
    }
    *value = previous;
    result = LongResult::kOk;
  });
  if (!found) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return LongResult::kBadWindow;
  }
  if (result == LongResult::kBadIndex) SetLastError(ERROR_INVALID_INDEX);
  return result;
}

}  // namespace

LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  LONG_PTR value = dwNewLong;
  return AccessWindowLong(hWnd, nIndex, true, &value, sizeof(LONG_PTR)) == LongResult::kOk ? value : 0;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
  LONG_PTR value = 0;
  return AccessWindowLong(hWnd, nIndex, false, &value, sizeof(LONG_PTR)) == LongResult::kOk ? value : 0;
}

// The 32-bit forms store the value sign-extended and return the previous one
// truncated to 32 bits.
LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
  LONG_PTR value = dwNewLong;
  if (nIndex >= 0) {
    LONG narrow = dwNewLong;
    value = 0;
    std::memcpy(&value, &narrow, sizeof(narrow));
  }
  if (AccessWindowLong(hWnd, nIndex, true, &value, nIndex >= 0 ? sizeof(LONG) : sizeof(LONG_PTR)) !=
      LongResult::kOk) {
    return 0;
  }
  return static_cast<LONG>(value);
}

LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex) {
  LONG_PTR value = 0;
  if (AccessWindowLong(hWnd, nIndex, false, &value, nIndex >= 0 ? sizeof(LONG) : sizeof(LONG_PTR)) !=
      LongResult::kOk) {
    return 0;
  }
  return static_cast<LONG>(value);
}

// --- Messages ------------------------------------------------------------------

UINT WINAPI RegisterWindowMessageW(LPCWSTR lpString) {
  if (ovlen::standin::ShouldFail("RegisterWindowMessageW")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (lpString == nullptr || lpString[0] == L'\0') {
    SetLastError(lpString == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
    return 0;
  }
  try {
    const ATOM atom = ovlen::winapi::AddAtom(lpString);
    if (atom == 0) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return atom;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

namespace {

MessageNode* NewMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* node = new (std::nothrow) MessageNode;
  if (node == nullptr) return nullptr;
  node->msg.hwnd = hwnd;
  node->msg.message = msg;
  node->msg.wParam = wparam;
  node->msg.lParam = lparam;
  node->msg.time = static_cast<DWORD>(ovlen::winapi::SteadyMilliseconds());
  node->msg.pt = POINT{0, 0};
  return node;
}

}  // namespace

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (ovlen::standin::ShouldFail("PostMessageW")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (hWnd == nullptr) {
    MessageQueue* queue = ovlen::winapi::CurrentQueue();
    MessageNode* node = queue != nullptr ? NewMessage(nullptr, Msg, wParam, lParam) : nullptr;
    if (node == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    queue->Post(node);  // our own queue is open while we run
    return TRUE;
  }
  std::unique_ptr<MessageNode> node(NewMessage(hWnd, Msg, wParam, lParam));
  if (node == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  bool posted = false;
  // Posting under the table's shared lock orders every post before a
  // concurrent DestroyWindow's removal, whose purge then drops it.
  const bool found = ovlen::winapi::Windows().With(hWnd, [&](Window& window) {
    posted = window.queue->Post(node.get());
  });
  if (!found || !posted) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  node.release();  // owned by the queue
  return TRUE;
}

BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  std::unique_ptr<MessageNode> node(NewMessage(nullptr, Msg, wParam, lParam));
  if (node == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto& registry = ovlen::winapi::Queues();
  std::lock_guard<std::mutex> lock(registry.mu);
  auto it = registry.queues.find(idThread);
  if (it == registry.queues.end() || !it->second->Post(node.get())) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  node.release();  // owned by the queue
  return TRUE;
}

void WINAPI PostQuitMessage(int nExitCode) {
  if (MessageQueue* queue = ovlen::winapi::CurrentQueue()) queue->PostQuit(nExitCode);
}

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (lpMsg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (!ovlen::winapi::ValidFilterWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  MessageQueue* queue = ovlen::winapi::CurrentQueue();
  if (queue == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  const Filter filter{hWnd, wMsgFilterMin, wMsgFilterMax};
  for (;;) {
    if (queue->Retrieve(filter, true, lpMsg)) return lpMsg->message == WM_QUIT ? FALSE : TRUE;
    // Retrieve marked the input as seen: the wait ends at the next post.
    queue->SetWakeMask(QS_ALLINPUT);
    ovlen::winapi::Waitable* waitable = queue;
    ovlen::winapi::WaitForObjects(&waitable, 1, false, INFINITE);
  }
}

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                         UINT wRemoveMsg) {
  if (lpMsg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!ovlen::winapi::ValidFilterWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  MessageQueue* queue = ovlen::winapi::CurrentQueue();
  if (queue == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  const Filter filter{hWnd, wMsgFilterMin, wMsgFilterMax};
  return queue->Retrieve(filter, (wRemoveMsg & PM_REMOVE) != 0, lpMsg) ? TRUE : FALSE;
}

BOOL WINAPI TranslateMessage(const MSG* /*lpMsg*/) { return FALSE; }

LRESULT WINAPI DispatchMessageW(const MSG* lpMsg) {
  if (lpMsg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (lpMsg->hwnd == nullptr) return 0;
  Window* window = ovlen::winapi::Windows().FindForOwner(lpMsg->hwnd);
  if (window == nullptr) {
    SetLastError(IsWindow(lpMsg->hwnd) != FALSE ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return ovlen::winapi::CallProc(window, lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  Window* window = ovlen::winapi::Windows().FindForOwner(hWnd);
  if (window == nullptr) {
    SetLastError(IsWindow(hWnd) != FALSE ? ERROR_NOT_SUPPORTED : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return ovlen::winapi::CallProc(window, hWnd, Msg, wParam, lParam);
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM /*wParam*/, LPARAM /*lParam*/) {
  switch (Msg) {
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hWnd);
      return 0;
    default:
      return 0;
  }
}

LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam,
                               LPARAM lParam) {
  return lpPrevWndFunc != nullptr ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                       DWORD dwMilliseconds, DWORD dwWakeMask) {
  if (nCount > MAXIMUM_WAIT_OBJECTS - 1 || (nCount > 0 && pHandles == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  MessageQueue* queue = ovlen::winapi::CurrentQueue();
  if (queue == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return WAIT_FAILED;
  }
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
  objects[nCount] = queue;
  queue->SetWakeMask(dwWakeMask);
  return ovlen::winapi::WaitForObjects(objects, nCount + 1, fWaitAll != FALSE, dwMilliseconds);
}
