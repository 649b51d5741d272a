// COvlenFunctionBatcher: the per-process function batcher of an add-in.
//
// Callers subscribe to data by function type and key; the batcher queues the
// subscriptions and cancellations and sends them in batches to the data
// daemon from its request thread. When the daemon reports that data of a
// type is ready, the subscribed listener is told on the window thread and
// fetches the values synchronously (GetAllUpdatedData, GetUpdatedDataPerId).
//
// Typical use, on the thread that runs the host's message loop:
//
//   std::shared_ptr<COvlenFunctionBatcher> b =
//       COvlenFunctionBatcher::GetFunctionBatcher();
//   b->Subscribe(&listener, type, LONG{42}, params);   // params stays yours
//   ... the message loop runs; listener.OnDataReady(type) is called ...
//   b->Cancel(type, LONG{42});
//   b.reset();                                       // last reference: teardown
//
// Threads:
//  - The window thread is the thread whose GetFunctionBatcher call created the
//    batcher. It owns the hidden window and must run a message loop: every
//    listener call arrives on it. Subscribe, Cancel, AddNQEventsListener,
//    RemoveNQEventsListener and SetMirqStatus must be called on it.
//  - SendMessageAsync, SendMessageSync, GetUpdatedDataPerId,
//    GetAllUpdatedData, GetMirqStatus and GetFunctionBatcher may be called on
//    any thread.
//  - The request thread (one per batcher) sends the queued requests.
//  - The RPC client's threads run the On... callbacks, which only post to the
//    hidden window.
// The last strong reference may be released on any thread; released off the
// window thread, the hidden window goes when that thread next handles its
// messages.
//
// Ownership: listeners belong to the caller. Subscriptions (and their
// listener pointers) live in a process-wide registry until their Cancel,
// even across the release of the batcher and the creation of a later one:
// keep a listener alive until its key is cancelled.
//
// Overloads: on Windows LONG is `long`, so a plain int literal identifier is
// ambiguous between the LONG and the unsigned __int64 overloads; write
// LONG{42} for an identifier and a 64-bit value for a caller key.
#ifndef OVLEN_OVLENFUNCTIONBATCHER_H_
#define OVLEN_OVLENFUNCTIONBATCHER_H_

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "OvlenDeliveryStatistics.h"
#include "OvlenFunctionBatcher/internal/DeliveryCounters.h"
#include "OvlenFunctionBatcher/internal/PendingRequests.h"
#include "OvlenFunctionBatcherExport.h"
#include "OvlenTypes.h"
#include "rpc/RPCClientWrapper.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"

namespace ovlen {
class CRequestThread;
}  // namespace ovlen

class OVLEN_FUNCTION_BATCHER_API COvlenFunctionBatcher final
    : public CRPCClientWrapper::IQXRPCClientWrapperListener,
      public CRPCClientWrapper::IQXRPCClientWrapperDaemonEventsListener {
 public:
  // A caller's data-ready listener. It belongs to the caller, who keeps it
  // alive from Subscribe until the Cancel of its key (the batcher stores the
  // pointer and never deletes it).
  class IOvlenFunctionBatcherListener {
   public:
    // Reserved slot; the batcher never calls it.
    virtual LONG OnListenerReserved() { return 0; }
    // Data of `type` is ready: fetch it with GetAllUpdatedData or
    // GetUpdatedDataPerId. Called on the window thread, for the listener
    // with the smallest key of this process and type, once per report. It
    // may subscribe, cancel (itself included) and fetch from inside the call.
    // The return value is ignored.
    virtual LONG OnDataReady(TALQ::EFunctionType type) = 0;

   protected:
    ~IOvlenFunctionBatcherListener() = default;
  };

  // A caller's listener for the daemon's and its agent's lifecycle events.
  // It belongs to the caller and must stay alive while it is added. Calls
  // arrive on the window thread; a listener may add or remove listeners
  // (itself included) from inside a call: a listener removed during a
  // notification is not called afterwards, one added is called from the
  // next event on.
  class IOvlenFunctionBatcherNQEventsListener {
   public:
    virtual LONG OnDaemonClosed() = 0;
    virtual LONG OnAgentFailed() = 0;
    virtual LONG OnAgentInitialized() = 0;

   protected:
    ~IOvlenFunctionBatcherNQEventsListener() = default;
  };

  // Initialisation status of the MIRQ component, as the daemon reports it.
  enum MIRQ_STATUS : LONG {
    MIRQ_STATUS_UNKNOWN = -1,
    MIRQ_STATUS_PENDING = 0,
    MIRQ_STATUS_SUCCEEDED = 1,
    MIRQ_STATUS_FAILED = 2,
  };

  // Returns the live batcher of this process, creating it if there is none.
  // The creating thread becomes the window thread (so a call after the last
  // release builds a new batcher, and a new window, on the calling thread).
  // While another thread builds the batcher, or the previous batcher's
  // request thread is ending, the call waits. Never returns empty; throws
  // CAtlException or std::bad_alloc when the batcher can't be built, and a
  // later call tries again.
  static std::shared_ptr<COvlenFunctionBatcher> GetFunctionBatcher();

  // Public only for make_shared: called other than by GetFunctionBatcher it
  // throws CAtlException(E_UNEXPECTED), since a second batcher would take
  // over the process's named events.
  COvlenFunctionBatcher();
  ~COvlenFunctionBatcher();
  COvlenFunctionBatcher(const COvlenFunctionBatcher&) = delete;
  COvlenFunctionBatcher& operator=(const COvlenFunctionBatcher&) = delete;

  // The live batcher, without ownership. Written under the library's lock:
  // take the batcher through GetFunctionBatcher, not from here, and never
  // signal the two events below yourself.
  static std::weak_ptr<COvlenFunctionBatcher> s_ovlenFunctionBatcher;
  // The live batcher's events: "OvlenRequestOrderDisable::<pid>" (manual
  // reset; ends the request thread) and "OvlenRequestsOrderReady::<pid>"
  // (auto reset; wakes it). Null until the first batcher; each batcher
  // creates fresh ones, and its request thread closes them when it ends.
  // Copies, written only as a batcher starts its request thread (which was
  // handed its own): Subscribe, Cancel and the flush set the ready event
  // through them.
  static HANDLE m_hRequestThreadDisable;
  static HANDLE m_hRequestsReady;

  // --- Request flushing -------------------------------------------------
  // Sends the queued cancellations ("CancelTopics") and then the queued
  // subscriptions ("GetData"). Runs on the request thread; may be called on
  // any thread, where it waits for a flush in progress: one flush runs at a
  // time, so each key's requests reach the daemon in the order they were made.
  void SendRequestThread();

  // --- Subscriptions (window thread) -------------------------------------
  // Subscribes `listener` to `type` under the key composed from type, this
  // process and `id`. A null listener makes the call do nothing. `params` is
  // deep-copied and stays the caller's (a by-reference value is copied from
  // what it refers to). Throws CAtlException (the copy's HRESULT) when `params` can't be copied, std::bad_alloc when the registry
  // or the queue can't grow; the registry entry then stays written and
  // nothing is queued.
  // REQUIRES: called on the window thread.
  void Subscribe(IOvlenFunctionBatcherListener* listener, TALQ::EFunctionType type, LONG id,
                 VARIANT params);
  // Subscribes under the caller's key. A null listener is stored too (it is
  // then never called).
  void Subscribe(IOvlenFunctionBatcherListener* listener, TALQ::EFunctionType type,
                 unsigned __int64 key, VARIANT params);
  // As above; `id` has no effect.
  void Subscribe(IOvlenFunctionBatcherListener* listener, TALQ::EFunctionType type, LONG id,
                 unsigned __int64 key, VARIANT params);
  // Cancels the composed key of type and id (flag false).
  void Cancel(TALQ::EFunctionType type, LONG id);
  // Cancels `key`; `type` is not used. `flag` goes to the daemon as is. A
  // cancellation is sent even for a key that was never subscribed.
  // REQUIRES: called on the window thread.
  void Cancel(TALQ::EFunctionType type, unsigned __int64 key, bool flag);

  // --- Pass-through messages (any thread) --------------------------------
  // Sends `name` with {type, payload} to the daemon. The payload is borrowed
  // for the call and stays the caller's.
  void SendMessageAsync(TALQ::EFunctionType type, wchar_t* name, VARIANT payload);
  // As above, and waits for the reply, which the RPC client writes into
  // `result` (not initialised, read or cleared by the batcher).
  // REQUIRES: `result` is initialised (VariantInit) and holds nothing that
  // needs freeing: it is overwritten without being cleared.
  void SendMessageSync(TALQ::EFunctionType type, wchar_t* name, VARIANT payload, VARIANT& result);

  // --- Retrieval (any thread) --------------------------------------------
  // Fetches the data of `id`; the daemon's reply is written into `result`,
  // which is the caller's to clear.
  // REQUIRES: `result` is initialised and holds nothing that needs freeing.
  void GetUpdatedDataPerId(TALQ::EFunctionType type, unsigned __int64 id, VARIANT& result);
  // Fetches the updated data of `type`, at most `value` entries (0 or less:
  // all); entries left out stay pending for the next fetch. On success *data
  // receives a new array (the caller destroys it with SafeArrayDestroy) and
  // *count the number of entries (its second dimension, which must start at
  // 0); otherwise, and for a reply with more entries than a LONG counts, both
  // are left untouched.
  // REQUIRES: count != nullptr, data != nullptr.
  void GetAllUpdatedData(TALQ::EFunctionType type, LONG value, LONG* count, SAFEARRAY** data);

  // --- Callbacks of the RPC client (its threads) --------------------------
  LONG OnCallbackAsync(wchar_t* first, wchar_t* message, VARIANT& payload) override;
  LONG OnDaemonQuit() override;
  LONG OnAgentFailed() override;
  LONG OnAgentInitialized() override;
  // The daemon knows nothing of this batcher again (a new connection after a
  // loss, or the first one after a start without a daemon): every live
  // subscription and the MIRQ status request go again, and the lifecycle
  // listeners hear OnAgentInitialized.
  LONG OnDaemonReconnected() override;
  // Posts {id, value} to the hidden window; dropped when there is none. A
  // data-ready notice of a type whose record still waits in the queue is
  // folded into that record (the listener's fetch takes everything pending
  // of the type); other records are always posted, and no notice is folded
  // into a record posted before them.
  void PostMessageToHiddenWindow(DataExecution::MSGS::DEMessageID id, LONG value);

  // --- Window thread ------------------------------------------------------
  // The window procedure of the hidden window's class.
  static LRESULT CALLBACK WinProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  // Lifecycle listeners, kept in ascending address order, each at most once.
  // REQUIRES: listener != nullptr (a null listener is ignored).
  void AddNQEventsListener(IOvlenFunctionBatcherNQEventsListener* listener);
  void RemoveNQEventsListener(IOvlenFunctionBatcherNQEventsListener* listener);
  // Stores `status`, except that PENDING does not replace SUCCEEDED.
  void SetMirqStatus(MIRQ_STATUS status);
  // Any thread.
  MIRQ_STATUS GetMirqStatus() const;

  // --- Statistics (any thread) -------------------------------------------
  // Fills *statistics with what the batcher has done so far (see
  // OvlenDeliveryStatistics.h). REQUIRES: statistics != nullptr.
  void GetDeliveryStatistics(OvlenDeliveryStatistics* statistics) const;

  // The registered window message that carries the posted events (0 until
  // first registered).
  static std::atomic<UINT> s_deWindowMessage;

 private:
  // Tests reach the hidden window and the private handlers through it.
  friend class COvlenFunctionBatcherTestPeer;

  // The request thread's routine; `argument` carries its events (handed
  // over by ovlen::CRequestThread::Start).
  static unsigned int __stdcall StartRequestThreadFunction(void* argument);

  LONG BatcherOnDataReady(TALQ::EFunctionType type);
  LONG BatcherOnDaemonClosed();
  LONG BatcherOnAgentFailed();
  LONG BatcherOnAgentInitialized();
  // Applies a status code reported by the daemon and logs it.
  void BatcherOnMirqStatus(LONG code);
  // Calls `method` on every lifecycle listener registered when it starts, in
  // ascending address order; what a listener throws is logged and the walk
  // goes on.
  void NotifyEventsListeners(LONG (IOvlenFunctionBatcherNQEventsListener::*method)());
  // Takes `record` out of the outstanding set; false if it was not there. A
  // data-ready record taken stops gathering notices: one that comes while
  // its listener runs posts a new record.
  bool TakeOutstandingRecord(DataExecution::MSGS::DEMessage* record);
  static constexpr size_t kWaitingDataReadySlots = TALQ::FUNCTION_TYPE_MAX_COMPOSED + 2;
  // The slot of m_waitingDataReady for a notice of `type`: its own for the
  // types a key can carry, one shared by all others (which match nothing).
  static size_t WaitingDataReadySlot(LONG type) {
    return type >= 0 && static_cast<ULONG>(type) <= TALQ::FUNCTION_TYPE_MAX_COMPOSED ? static_cast<size_t>(type)
                                                                                     : kWaitingDataReadySlots - 1;
  }
  // Builds the process's window message name and registers it once.
  static UINT EnsureWindowMessage();
  // Destroys the window (on its own thread) and frees undelivered records.
  void ReleaseWindow();
  // The live batcher, or empty; never constructs one. The window procedure
  // also dispatches to the batcher its thread is constructing, never to one
  // being destroyed.
  static std::shared_ptr<COvlenFunctionBatcher> TryGetLiveBatcher();

  CRPCClientWrapper* m_pRPCClient;
  HWND m_hWnd OVLEN_GUARDED_BY(m_recordsLock);  // set once the client exists
  CPendingRequests m_pendingRequests;
  CDeliveryCounters m_counters;
  // Lifecycle listeners (window thread), each with the number of its
  // registration: a listener removed and added again during a notification
  // carries a new number, and the notification skips it.
  std::map<IOvlenFunctionBatcherNQEventsListener*, ULONGLONG> m_eventsListeners;
  ULONGLONG m_eventsListenerRegistrations = 0;  // the last number given
  std::atomic<MIRQ_STATUS> m_mirqStatus;

  // The thread that owns the hidden window.
  DWORD m_windowThreadId;
  // This batcher's request thread: its events, its start and its stop.
  std::unique_ptr<ovlen::CRequestThread> m_requestThread;
  // Records posted to the window and not yet dispatched; the window
  // procedure accepts only these.
  TALQ::Tools::Mutex m_recordsLock;
  std::unordered_set<DataExecution::MSGS::DEMessage*> m_outstandingRecords OVLEN_GUARDED_BY(m_recordsLock);
  // Per function type, the data-ready record that later notices of the type
  // are folded into: outstanding, and posted after every other record still
  // waiting (null: the next notice posts a record).
  DataExecution::MSGS::DEMessage* m_waitingDataReady[kWaitingDataReadySlots] OVLEN_GUARDED_BY(m_recordsLock) = {};
};

#endif  // OVLEN_OVLENFUNCTIONBATCHER_H_
