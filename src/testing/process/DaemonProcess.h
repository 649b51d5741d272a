// A reference daemon in a child process, for tests and benchmarks: starts
// the ovlen-daemon that sits beside the running program, waits until its
// endpoint accepts, and ends it by its pid (SIGTERM, then SIGKILL; on
// Windows TerminateProcess) at the latest when the object goes. The child is
// bounded in time by --duration. On Linux OVLEN_TEST_DAEMON, when set, names
// the program to start instead (one that takes ovlen-daemon's options).
//
// On Linux the children and this process share a private XDG_RUNTIME_DIR,
// set when the first daemon starts (before a client of it runs), so that
// suites running at once never meet at one endpoint.
//
// Thread safety: one owner thread.
#ifndef OVLEN_TESTING_PROCESS_DAEMONPROCESS_H_
#define OVLEN_TESTING_PROCESS_DAEMONPROCESS_H_

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

namespace ovlen::testing {

class DaemonProcess {
 public:
  // `args` go to ovlen-daemon after --service and --duration.
  DaemonProcess(std::wstring service, std::vector<std::string> args = {},
                std::chrono::seconds bound = std::chrono::seconds(300));
  ~DaemonProcess();  // Kill()
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Makes the private runtime directory now (Start does it too): call it
  // before a client exists when the daemon is started later.
  static bool PrepareEnvironment();

  // Starts the child and waits until a client can connect; false (with
  // Error()) when it could not be started or did not listen in time.
  bool Start(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  // Asks for an orderly stop and waits for the exit; false if it had to be
  // killed. The exit status goes to ExitCode().
  bool Stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Ends it at once (a crash, as far as its clients can tell).
  void Kill();
  // Linux: stops it in place (SIGSTOP: a hang with its socket open) and lets
  // it go on (SIGCONT). False where that can't be done.
  bool Suspend();
  bool Resume();
  bool Running();
  int ExitCode() const { return m_exitCode; }
  const std::string& Error() const { return m_error; }
  unsigned long Pid() const { return m_pid; }

 private:
  bool WaitExit(std::chrono::milliseconds timeout);

  const std::wstring m_service;
  const std::vector<std::string> m_args;
  const std::chrono::seconds m_bound;
  unsigned long m_pid = 0;
#if defined(_WIN32)
  HANDLE m_process = nullptr;
#endif
  int m_exitCode = -1;
  std::string m_error;
};

}  // namespace ovlen::testing

#endif  // OVLEN_TESTING_PROCESS_DAEMONPROCESS_H_
