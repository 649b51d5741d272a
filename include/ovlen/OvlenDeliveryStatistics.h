/// \file
/// What the function batcher has been doing, as a snapshot for the host:
/// COvlenFunctionBatcher::GetDeliveryStatistics fills one. Counts are since
/// the batcher was made; the queue and connection figures are as they stand.
/// Reading them is cheap and they are always kept.
///
/// Thread safety: a plain value.
#ifndef OVLEN_OVLENDELIVERYSTATISTICS_H_
#define OVLEN_OVLENDELIVERYSTATISTICS_H_

#include <windows.h>

/// A snapshot of the batcher's figures (see the file's notes). A plain
/// value, owned by whoever holds it.
struct OvlenDeliveryStatistics {
  // --- requests
  ULONGLONG subscriptionsLive = 0;    ///< subscribed and not cancelled (each kept to be sent again)
  ULONGLONG subscriptionsQueued = 0;  ///< waiting for the request thread
  ULONGLONG cancellationsQueued = 0;  ///< cancellations waiting for the request thread
  ULONGLONG flushes = 0;              ///< batches sent ("GetData" and "CancelTopics")
  ULONGLONG rowsLastBatch = 0;        ///< rows of the last "GetData"
  double rowsPerBatchMean = 0;        ///< mean rows per "GetData"
  /// Batches the RPC client did not take. A batch that was not sent for want
  /// of a daemon waits for the restore after the reconnection; one that could
  /// not be built, or that the RPC client refused while a daemon is
  /// connected, goes back to the queue and is retried after a pause (50 ms
  /// doubling to 2 s).
  ULONGLONG failedSends = 0;
  ULONGLONG failedBuilds = 0;         ///< batches that could not be built (retried as above)
  ULONGLONG retries = 0;              ///< flushes made again for records put back
  /// Subscriptions that no message can carry (parameters without a wire form,
  /// or larger than a message): refused alone, each with an error line, and
  /// not sent again by a restore.
  ULONGLONG subscriptionsRefused = 0;
  // --- notices from the daemon to the window thread
  ULONGLONG recordsPosted = 0;        ///< events posted to the hidden window
  ULONGLONG recordsDispatched = 0;    ///< handled by its window procedure
  ULONGLONG recordsDropped = 0;       ///< lost on the way: no memory, no window, a failed post
  /// Data-ready notices folded into a record of their type that was still
  /// waiting in the queue, instead of being posted (at most one record per
  /// type waits, so a flood of notices never fills the thread's queue).
  ULONGLONG recordsFolded = 0;
  ULONGLONG recordsWaitingPeak = 0;   ///< the most records waiting in the queue at once
  /// Records measured for the figures below: from a "DataReady" callback
  /// (the first of those folded together) to the call of its listener, in
  /// microseconds (upper bounds of 19%-wide buckets), the longest exactly.
  ULONGLONG dataReadySamples = 0;
  double dataReadyP50Us = 0;          ///< median delay, microseconds (bucket bound)
  double dataReadyP99Us = 0;          ///< 99th percentile, microseconds (bucket bound)
  ULONGLONG dataReadyMaxUs = 0;       ///< longest delay, microseconds (exact)
  // --- the connection to the daemon (the RPC client's figures)
  BOOL connected = FALSE;             ///< a daemon is connected and has answered hello
  ULONGLONG connectionLosses = 0;     ///< connections lost (each told as OnDaemonClosed)
  ULONGLONG reconnections = 0;        ///< connections made again after a loss
  ULONGLONG syncCallsTimedOut = 0;    ///< synchronous calls whose deadline passed first
};

#endif  // OVLEN_OVLENDELIVERYSTATISTICS_H_
