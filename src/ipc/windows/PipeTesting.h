// A seam for the named-pipe listener's tests (Windows): makes the instances
// a listener creates after its first one fail, as when the system is out of
// resources, so that the retry can be shown. Nothing but tests calls it.
// Thread safety: any thread; listeners read it on their I/O threads.
#ifndef OVLEN_IPC_WINDOWS_PIPETESTING_H_
#define OVLEN_IPC_WINDOWS_PIPETESTING_H_

#ifdef _WIN32

namespace ovlen::ipc {

// The next `count` attempts to make a further pipe instance fail with
// ERROR_NO_SYSTEM_RESOURCES; 0 ends that at once.
void FailNextPipeInstancesForTesting(int count);

}  // namespace ovlen::ipc

#endif  // _WIN32

#endif  // OVLEN_IPC_WINDOWS_PIPETESTING_H_
