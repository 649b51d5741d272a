/// \mainpage OvlenFunctionBatcher API reference
///
/// The whole API is one class, COvlenFunctionBatcher (OvlenFunctionBatcher.h),
/// with its two listener interfaces, the figures it reports
/// (OvlenDeliveryStatistics.h) and the types and key layout it shares with
/// the daemon (OvlenTypes.h). Each call says the thread it may be called on
/// (or, for a listener, is called on), whether and how long it blocks, what
/// it owns and what it hands over, and what a failure leaves: every call
/// returns void. The wire protocol to the daemon is in docs/protocol.md.

/// \file
/// COvlenFunctionBatcher: the per-process function batcher of an add-in.
///
/// Callers subscribe to data by function type and key; the batcher queues the
/// subscriptions and cancellations and sends them in batches to the data
/// daemon from its request thread. When the daemon reports that data of a
/// type is ready, the subscribed listener is told on the window thread and
/// fetches the values synchronously (GetAllUpdatedData, GetUpdatedDataPerId).
///
/// Typical use, on the thread that runs the host's message loop:
///
///     std::shared_ptr<COvlenFunctionBatcher> b =
///         COvlenFunctionBatcher::GetFunctionBatcher();
///     b->Subscribe(&listener, type, LONG{42}, params);   // params stays yours
///     ... the message loop runs; listener.OnDataReady(type) is called ...
///     b->Cancel(type, LONG{42});
///     b.reset();                                       // last reference: teardown
///
/// Threads:
///  - The window thread is the thread whose GetFunctionBatcher call created the
///    batcher. It owns the hidden window and must run a message loop: every
///    listener call arrives on it. Subscribe, Cancel, AddNQEventsListener,
///    RemoveNQEventsListener and SetMirqStatus must be called on it.
///  - SendMessageAsync, SendMessageSync, GetUpdatedDataPerId,
///    GetAllUpdatedData, GetMirqStatus, GetDeliveryStatistics and
///    GetFunctionBatcher may be called on any thread.
///  - The request thread (one per batcher) sends the queued requests.
///  - The RPC client's threads run the On... callbacks, which only post to the
///    hidden window.
///
/// The last strong reference may be released on any thread; released off the
/// window thread, the hidden window goes when that thread next handles its
/// messages.
///
/// Blocking: no call waits for the daemon except the three synchronous ones
/// (SendMessageSync, GetUpdatedDataPerId, GetAllUpdatedData), which wait for
/// its reply at most the RPC client's call deadline: 10 s unless the
/// environment variable OVLEN_RPC_CALL_TIMEOUT_MS sets another (1 to 3600000
/// ms). They return at once when no daemon is connected, and when called from
/// inside one of the RPC client's callbacks. They do not pump messages: made
/// on the window thread, no listener is called until they return. Every other
/// call takes only locks held for queue or registry work.
///
/// Failures: every call returns void. What a failure leaves is said per call;
/// the batcher's figures (GetDeliveryStatistics) count what the request
/// thread could not send.
///
/// Ownership: listeners belong to the caller. Subscriptions (and their
/// listener pointers) live in a process-wide registry until their Cancel,
/// even across the release of the batcher and the creation of a later one:
/// keep a listener alive until its key is cancelled.
///
/// Overloads: on Windows LONG is `long`, so a plain int literal identifier is
/// ambiguous between the LONG and the unsigned __int64 overloads; write
/// LONG{42} for an identifier and a 64-bit value for a caller key.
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

/// The function batcher of this process: one at a time, taken through
/// GetFunctionBatcher and shared by every caller (see the file's notes for
/// threads, blocking and ownership).
class OVLEN_FUNCTION_BATCHER_API COvlenFunctionBatcher final
    : public CRPCClientWrapper::IQXRPCClientWrapperListener,
      public CRPCClientWrapper::IQXRPCClientWrapperDaemonEventsListener {
 public:
  /// A caller's data-ready listener. It belongs to the caller, who keeps it
  /// alive from Subscribe until the Cancel of its key (the batcher stores the
  /// pointer and never deletes it).
  class IOvlenFunctionBatcherListener {
   public:
    /// Reserved slot; the batcher never calls it.
    virtual LONG OnListenerReserved() { return 0; }
    /// Data of `type` is ready: fetch it with GetAllUpdatedData or
    /// GetUpdatedDataPerId. Called on the window thread, for the listener
    /// with the smallest key of this process and type, once per report
    /// (reports that come while an earlier one still waits in the window's
    /// queue are folded into it). It may subscribe, cancel (itself included)
    /// and fetch from inside the call; while it runs no other listener is
    /// called, so it should return soon. The return value is ignored; an
    /// exception it throws is logged ("Dispatching an event failed") and the
    /// window goes on.
    virtual LONG OnDataReady(TALQ::EFunctionType type) = 0;

   protected:
    ~IOvlenFunctionBatcherListener() = default;
  };

  /// A caller's listener for the daemon's and its agent's lifecycle events.
  /// It belongs to the caller and must stay alive while it is added. Calls
  /// arrive on the window thread, to every listener in ascending address
  /// order; a listener may add or remove listeners (itself included) from
  /// inside a call: a listener removed during a notification is not called
  /// afterwards, one added is called from the next event on. Return values
  /// are ignored; an exception one throws is logged and the others are still
  /// told.
  class IOvlenFunctionBatcherNQEventsListener {
   public:
    /// The daemon quit or the connection to it was lost. The MIRQ status is
    /// UNKNOWN again; the batcher keeps its subscriptions and reconnects on
    /// its own (OnAgentInitialized follows once it is back).
    virtual LONG OnDaemonClosed() = 0;
    /// The daemon reports that its agent failed ("AgentFailed").
    virtual LONG OnAgentFailed() = 0;
    /// The daemon reports that its agent is initialised, or the connection is
    /// back after a loss (then before the notices of the restored
    /// subscriptions' data).
    virtual LONG OnAgentInitialized() = 0;

   protected:
    ~IOvlenFunctionBatcherNQEventsListener() = default;
  };

  /// Initialisation status of the MIRQ component, as the daemon reports it.
  enum MIRQ_STATUS : LONG {
    MIRQ_STATUS_UNKNOWN = -1,   ///< no report yet, or the daemon was lost since
    MIRQ_STATUS_PENDING = 0,    ///< the daemon reports it still initialising
    MIRQ_STATUS_SUCCEEDED = 1,  ///< initialised; a later PENDING does not undo it
    MIRQ_STATUS_FAILED = 2,     ///< the daemon reports a failure (any other code)
  };

  /// Returns the live batcher of this process, creating it if there is none.
  /// Any thread. The creating thread becomes the window thread (so a call
  /// after the last release builds a new batcher, and a new window, on the
  /// calling thread), and must then run a message loop.
  ///
  /// Blocks: while another thread builds the batcher, or the previous
  /// batcher's request thread is ending (one pass of its loop), the call
  /// waits. Building connects to the daemon: over the local transport it
  /// waits for the first connection and its hello answer at most 500 ms;
  /// without a daemon the batcher is built anyway and connects later on its
  /// own (OnAgentInitialized tells when).
  ///
  /// Hands over a strong reference, shared with every other holder; the
  /// last one released tears the batcher down. Never returns empty; throws
  /// CAtlException or std::bad_alloc when the batcher can't be built
  /// (nothing is left behind), and a later call tries again.
  static std::shared_ptr<COvlenFunctionBatcher> GetFunctionBatcher();

  /// Public only for make_shared: called other than by GetFunctionBatcher it
  /// throws CAtlException(E_UNEXPECTED), since a second batcher would take
  /// over the process's named events.
  COvlenFunctionBatcher();
  /// Run by the release of the last reference, on any thread: asks the
  /// request thread to end (without waiting for it; the next
  /// GetFunctionBatcher does), releases the hidden window (destroyed at once
  /// on the window thread, else when that thread next handles its messages)
  /// and frees the events still undelivered, then closes the RPC client,
  /// which waits for its callbacks in flight. Queued requests not yet sent
  /// are dropped; the registry of subscriptions stays.
  /// REQUIRES: not released from inside a listener call or an RPC callback.
  ~COvlenFunctionBatcher();
  COvlenFunctionBatcher(const COvlenFunctionBatcher&) = delete;
  COvlenFunctionBatcher& operator=(const COvlenFunctionBatcher&) = delete;

  /// The live batcher, without ownership. Written under the library's lock:
  /// take the batcher through GetFunctionBatcher, not from here, and never
  /// signal the two events below yourself.
  static std::weak_ptr<COvlenFunctionBatcher> s_ovlenFunctionBatcher;
  /// The live batcher's "OvlenRequestOrderDisable::<pid>" event (manual
  /// reset; ends the request thread). Null until the first batcher; each
  /// batcher creates fresh ones, and its request thread closes them when it
  /// ends. A copy, written only as a batcher starts its request thread (which
  /// was handed its own). Read it; never set, reset or close it.
  static HANDLE m_hRequestThreadDisable;
  /// The live batcher's "OvlenRequestsOrderReady::<pid>" event (auto reset;
  /// wakes the request thread), as m_hRequestThreadDisable: Subscribe, Cancel
  /// and the flush set it through this copy.
  static HANDLE m_hRequestsReady;

  // --- Request flushing -------------------------------------------------
  /// Sends the queued cancellations ("CancelTopics") and then the queued
  /// subscriptions ("GetData"). Runs on the request thread; may be called on
  /// any thread, where it waits for a flush in progress: one flush runs at a
  /// time, so each key's requests reach the daemon in the order they were
  /// made. It does not wait for the daemon: each batch is handed to the
  /// transport. A batch the RPC client does not take, or that cannot be
  /// built, goes back to the queue and the request thread retries it after a
  /// pause (50 ms doubling to 2 s); without a daemon it waits for the restore
  /// after the reconnection. A subscription no message can carry is refused
  /// alone with an error line. Counted in GetDeliveryStatistics.
  void SendRequestThread();

  // --- Subscriptions (window thread) -------------------------------------
  /// Subscribes `listener` to `type` under the key composed from type, this
  /// process and `id` (see OvlenTypes.h). A null listener makes the call do
  /// nothing. Subscribing a key again replaces its listener and parameters.
  ///
  /// Does not block: it writes the registry, queues the request and wakes
  /// the request thread, which sends it with the next batch; no answer
  /// comes back (the daemon's refusal is logged and counted by the RPC
  /// client). `params` is deep-copied and stays the caller's (a
  /// by-reference value is copied from what it refers to); the listener
  /// pointer is stored, not owned. The copy is kept until Cancel, to be sent
  /// again after a reconnection.
  ///
  /// Throws CAtlException (the copy's HRESULT) when `params` can't be
  /// copied, std::bad_alloc when the registry or the queue can't grow; the
  /// registry entry then stays written and nothing is queued.
  /// REQUIRES: called on the window thread.
  void Subscribe(IOvlenFunctionBatcherListener* listener, TALQ::EFunctionType type, LONG id,
                 VARIANT params);
  /// Subscribes under the caller's `key`, otherwise as above. A null
  /// listener is stored too (it is then never called, and a data-ready
  /// notice that finds it as the type's smallest key tells no one).
  /// REQUIRES: called on the window thread.
  void Subscribe(IOvlenFunctionBatcherListener* listener, TALQ::EFunctionType type,
                 unsigned __int64 key, VARIANT params);
  /// As the caller's-key overload; `id` has no effect.
  /// REQUIRES: called on the window thread.
  void Subscribe(IOvlenFunctionBatcherListener* listener, TALQ::EFunctionType type, LONG id,
                 unsigned __int64 key, VARIANT params);
  /// Cancels the composed key of type and id (flag false), as the
  /// caller's-key overload.
  /// REQUIRES: called on the window thread.
  void Cancel(TALQ::EFunctionType type, LONG id);
  /// Cancels `key`; `type` is not used. `flag` goes to the daemon as is. A
  /// cancellation is sent even for a key that was never subscribed.
  ///
  /// Does not block: the registry entry (and the listener pointer, which the
  /// caller may free on return) goes at once, a subscription of the key
  /// still queued is dropped, and "CancelTopics" goes with the next batch;
  /// a data-ready notice already on its way finds the key gone. Throws
  /// std::bad_alloc when the queue can't grow; the registry entry is then
  /// gone and the cancellation is not queued.
  /// REQUIRES: called on the window thread.
  void Cancel(TALQ::EFunctionType type, unsigned __int64 key, bool flag);

  // --- Pass-through messages (any thread) --------------------------------
  /// Sends `name` with {type, payload} to the daemon. Any thread. Returns
  /// once the message is handed to the transport (encoded and queued for
  /// its I/O thread); it never waits for the daemon. The payload is borrowed
  /// for the call and stays the caller's; `name` too. When the envelope
  /// can't be built, or no daemon is connected, nothing is sent, nothing
  /// changes and nothing tells the caller. Throws CAtlException
  /// (E_OUTOFMEMORY) when the name can't be copied for the debug log line.
  void SendMessageAsync(TALQ::EFunctionType type, wchar_t* name, VARIANT payload);
  /// As SendMessageAsync, and waits for the reply, which the RPC client
  /// writes into `result` (not initialised, read or cleared by the batcher);
  /// the reply then is the caller's to clear. Any thread.
  ///
  /// Blocks until the reply comes, at most the call deadline (see the
  /// file's notes); returns at once without a connected daemon or from
  /// inside an RPC callback. On any failure (no envelope, no daemon, the
  /// deadline, a lost connection) `result` is left as it was; a late reply
  /// is dropped.
  /// REQUIRES: `result` is initialised (VariantInit) and holds nothing that
  /// needs freeing: it is overwritten without being cleared.
  void SendMessageSync(TALQ::EFunctionType type, wchar_t* name, VARIANT payload, VARIANT& result);

  // --- Retrieval (any thread) --------------------------------------------
  /// Fetches the data of `id` ("GetDataByID"); the daemon's reply is written
  /// into `result`, which is the caller's to clear. Any thread; blocks as
  /// SendMessageSync, and a failure leaves `result` as it was (a reply of
  /// S_FALSE, no data for the key, is logged as an error line).
  /// REQUIRES: `result` is initialised and holds nothing that needs freeing.
  void GetUpdatedDataPerId(TALQ::EFunctionType type, unsigned __int64 id, VARIANT& result);
  /// Fetches the updated data of `type` ("GetUpdatedData"), at most `value`
  /// entries (0 or less: all); entries left out stay pending for the next
  /// fetch. Any thread; blocks as SendMessageSync.
  ///
  /// On success *data receives a new array (the reply's own, handed over:
  /// the caller destroys it with SafeArrayDestroy) and *count the number of
  /// entries (its second dimension, which must start at 0). Otherwise (no
  /// daemon, the deadline, a reply that is not an array of VARIANTs, or one
  /// with more entries than a LONG counts) both are left untouched: test
  /// *count or *data against what you set before the call.
  /// REQUIRES: count != nullptr, data != nullptr.
  void GetAllUpdatedData(TALQ::EFunctionType type, LONG value, LONG* count, SAFEARRAY** data);

  // --- Callbacks of the RPC client (its threads) --------------------------
  // Called by the RPC client on its own threads, never by callers: each only
  // posts a record to the hidden window (never blocking beyond a short lock)
  // and the window thread tells the listeners.

  /// A message from the daemon: "DataReady" (VT_I4 function type) and
  /// "MirqStatus" (VT_ERROR code) are posted to the window; other names are
  /// ignored. `payload` stays the RPC client's. Returns S_OK, or E_FAIL for
  /// a payload of the wrong type (then nothing is posted).
  LONG OnCallbackAsync(wchar_t* first, wchar_t* message, VARIANT& payload) override;
  /// The daemon quit or was lost: posts the record that calls
  /// IOvlenFunctionBatcherNQEventsListener::OnDaemonClosed. Returns 0.
  LONG OnDaemonQuit() override;
  /// Posts the record that calls
  /// IOvlenFunctionBatcherNQEventsListener::OnAgentFailed. Returns 0.
  LONG OnAgentFailed() override;
  /// Posts the record that calls
  /// IOvlenFunctionBatcherNQEventsListener::OnAgentInitialized. Returns 0.
  LONG OnAgentInitialized() override;
  /// The daemon knows nothing of this batcher again (a new connection after a
  /// loss, or the first one after a start without a daemon): every live
  /// subscription and the MIRQ status request go again, and the lifecycle
  /// listeners hear OnAgentInitialized. Subscriptions that could not be
  /// queued again for want of memory are logged; the rest go. Returns 0.
  LONG OnDaemonReconnected() override;
  /// Posts {id, value} to the hidden window; dropped when there is none. A
  /// data-ready notice of a type whose record still waits in the queue is
  /// folded into that record (the listener's fetch takes everything pending
  /// of the type); other records are always posted, and no notice is folded
  /// into a record posted before them. Any thread; never blocks beyond the
  /// records' lock. A record that can't be allocated or posted is dropped
  /// and counted (recordsDropped).
  void PostMessageToHiddenWindow(DataExecution::MSGS::DEMessageID id, LONG value);

  // --- Window thread ------------------------------------------------------
  /// The window procedure of the hidden window's class; Windows calls it on
  /// the window thread. It dispatches the posted records to the listeners
  /// and frees them; what a listener throws is logged and the window goes
  /// on. Not for callers.
  static LRESULT CALLBACK WinProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  /// Adds a lifecycle listener (kept in ascending address order, each at
  /// most once: adding it again changes nothing). The pointer is stored, not
  /// owned: keep the listener alive until RemoveNQEventsListener or the
  /// batcher's end. Does not block; throws std::bad_alloc when the set can't
  /// grow (then it is not added).
  /// REQUIRES: called on the window thread; listener != nullptr (a null
  /// listener is ignored).
  void AddNQEventsListener(IOvlenFunctionBatcherNQEventsListener* listener);
  /// Removes a lifecycle listener (an unknown one is ignored); from return
  /// it is not called again and may be freed. Does not block; never throws.
  /// REQUIRES: called on the window thread.
  void RemoveNQEventsListener(IOvlenFunctionBatcherNQEventsListener* listener);
  /// Stores `status`, except that PENDING does not replace SUCCEEDED. Does
  /// not block; the daemon's next report replaces it.
  /// REQUIRES: called on the window thread.
  void SetMirqStatus(MIRQ_STATUS status);
  /// The MIRQ status last reported (or set). Any thread; does not block.
  MIRQ_STATUS GetMirqStatus() const;

  // --- Statistics (any thread) -------------------------------------------
  /// Fills *statistics with what the batcher has done so far (see
  /// OvlenDeliveryStatistics). Any thread; takes the queue's and the RPC
  /// client's locks briefly and never waits for the daemon. Never throws.
  /// REQUIRES: statistics != nullptr.
  void GetDeliveryStatistics(OvlenDeliveryStatistics* statistics) const;

  /// The registered window message that carries the posted events (0 until
  /// first registered). Any thread may read it.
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
