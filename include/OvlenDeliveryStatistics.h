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
  ULONGLONG failedSends = 0;          // batches the RPC client did not take (daemon away)
  ULONGLONG failedBuilds = 0;         // batches that could not be built: their records wait
  ULONGLONG retries = 0;              // flushes made again for records put back
  // --- notices from the daemon to the window thread
  ULONGLONG recordsPosted = 0;        // events posted to the hidden window
  ULONGLONG recordsDispatched = 0;    // handled by its window procedure
  ULONGLONG recordsDropped = 0;       // lost on the way: no memory, no window, a failed post
  // From a "DataReady" callback to the call of its listener, in microseconds
  // (upper bounds of 19%-wide buckets), over `dataReadySamples` notices.
  ULONGLONG dataReadySamples = 0;
  double dataReadyP50Us = 0;
  double dataReadyP99Us = 0;
  // --- the connection to the daemon (the RPC client's figures)
  BOOL connected = FALSE;
  ULONGLONG connectionLosses = 0;
  ULONGLONG reconnections = 0;
  ULONGLONG syncCallsTimedOut = 0;
};

#endif  // OVLEN_OVLENDELIVERYSTATISTICS_H_
