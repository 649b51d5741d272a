// What the function batcher has been doing, as a snapshot for the host:
// COvlenFunctionBatcher::GetDeliveryStatistics fills one. Counts are since
// the batcher was made; the queue and connection figures are as they stand.
// Reading them is cheap and they are always kept.
//
// Thread safety: a plain value.
#ifndef OVLEN_OVLENDELIVERYSTATISTICS_H_
#define OVLEN_OVLENDELIVERYSTATISTICS_H_

#include <windows.h>

struct OvlenDeliveryStatistics {
  // --- requests
  ULONGLONG subscriptionsLive = 0;    // subscribed and not cancelled (each kept to be sent again)
  ULONGLONG subscriptionsQueued = 0;  // waiting for the request thread
  ULONGLONG cancellationsQueued = 0;
  ULONGLONG flushes = 0;              // batches sent ("GetData" and "CancelTopics")
  ULONGLONG rowsLastBatch = 0;        // rows of the last "GetData"
  double rowsPerBatchMean = 0;        // mean rows per "GetData"
  // A batch that was not sent for want of a daemon waits for the restore
  // after the reconnection; one that could not be built, or that the RPC
  // client refused while a daemon is connected, goes back to the queue and
  // is retried after a pause (50 ms doubling to 2 s).
  ULONGLONG failedSends = 0;          // batches the RPC client did not take
  ULONGLONG failedBuilds = 0;         // batches that could not be built
  ULONGLONG retries = 0;              // flushes made again for records put back
  // Subscriptions that no message can carry (parameters without a wire form,
  // or larger than a message): refused alone, each with an error line, and
  // not sent again by a restore.
  ULONGLONG subscriptionsRefused = 0;
  // --- notices from the daemon to the window thread
  ULONGLONG recordsPosted = 0;        // events posted to the hidden window
  ULONGLONG recordsDispatched = 0;    // handled by its window procedure
  ULONGLONG recordsDropped = 0;       // lost on the way: no memory, no window, a failed post
  // Data-ready notices folded into a record of their type that was still
  // waiting in the queue, instead of being posted (at most one record per
  // type waits, so a flood of notices never fills the thread's queue).
  ULONGLONG recordsFolded = 0;
  ULONGLONG recordsWaitingPeak = 0;   // the most records waiting in the queue at once
  // From a "DataReady" callback (the first of those folded together) to the
  // call of its listener, in microseconds (upper bounds of 19%-wide
  // buckets), over `dataReadySamples` records; the longest exactly.
  ULONGLONG dataReadySamples = 0;
  double dataReadyP50Us = 0;
  double dataReadyP99Us = 0;
  ULONGLONG dataReadyMaxUs = 0;
  // --- the connection to the daemon (the RPC client's figures)
  BOOL connected = FALSE;
  ULONGLONG connectionLosses = 0;
  ULONGLONG reconnections = 0;
  ULONGLONG syncCallsTimedOut = 0;
};

#endif  // OVLEN_OVLENDELIVERYSTATISTICS_H_
