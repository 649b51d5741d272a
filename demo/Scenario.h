// The demo's scenario: what the host does when. At the start it subscribes
// every key and starts the any-thread calls; during the run it cancels half
// of the keys and has the daemon simulate an agent failure and start; at the
// end it stops the daemon's source, drains what is pending, compares its
// keys with the daemon's, has the daemon simulate a quit and cancels the
// rest. Then it verifies and prints the summary.
//
// A daemon process may be killed and restarted under the run: the host then
// tells the losses and recoveries from the simulated events (Lifecycle.h),
// configures each new daemon, tries control calls again while none answers,
// and makes its final check (every live key with data from the last daemon,
// the loss check against that daemon) again if the daemon goes meanwhile.
#ifndef OVLEN_DEMO_SCENARIO_H_
#define OVLEN_DEMO_SCENARIO_H_

#include <atomic>
#include <cstdio>

#include "DaemonControl.h"
#include "Options.h"

namespace ovlen_demo {

// Runs the scenario with this thread as the window thread, driving the
// daemon through `daemon` (the one the batcher's transport reaches), writing the status line and the summary to `out`; `interrupted` ends the
// run early. Returns the exit status: 0 when every check held, 1 when one
// failed (or the JSON could not be written), 130 when interrupted.
int RunScenario(const Options& options, DaemonControl& daemon, std::FILE* out,
                const std::atomic<bool>& interrupted);

}  // namespace ovlen_demo

#endif  // OVLEN_DEMO_SCENARIO_H_
