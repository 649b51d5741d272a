/*
 * Starts a daemon as a child process, finds out whether it is ready by talking to it, and collects
 * its exit status. Start launches the program and then repeats a hello through Exchange until one
 * is answered, the child dies or time runs out. Stop, Kill and Running all end in WaitExit, the
 * one place that reaps the child, stores its exit code and sets m_pid back to 0. A zero m_pid
 * means that there is no child to signal or wait for, and the other methods test it first.
 */
#include "testing/process/DaemonProcess.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/LocalChannel.h"
#include "ole/OleOwners.h"
#include "wire/RpcMessages.h"

#if !defined(_WIN32)
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;
#endif

namespace ovlen::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Cuts each character down to one char, so the text has to be ASCII to come through unchanged.
std::string Narrow(const std::wstring& text) {
  std::string narrow;
  for (wchar_t c : text) narrow.push_back(static_cast<char>(c));
  return narrow;
}

// One wire exchange with the daemon: hello, then a call of `name` when it is
// not null. True when every answer came.
bool Exchange(const std::wstring& service, const wchar_t* name, std::chrono::milliseconds timeout) {
  ipc::IoContext io(1);
  std::shared_ptr<ipc::Connection> connection;
  std::string why;
  if (FAILED(ipc::Connect(io, service, ipc::Options{}, &connection, &why))) return false;
  std::mutex lock;
  std::condition_variable changed;
  int answers = 0;
  bool closed = false;
  connection->Start(
      [&](std::string_view body) {
        wire::Message message;
        std::string reason;
        // A response counts whatever it says; its content is not looked at. Other messages and
        // undecodable bodies are passed over.
        if (wire::DecodeMessage(body, &message, &reason) && message.kind == wire::Message::Kind::kResponse) {
          std::lock_guard<std::mutex> hold(lock);
          ++answers;
          changed.notify_all();
        }
      },
      [&](const std::string&) {
        std::lock_guard<std::mutex> hold(lock);
        closed = true;
        changed.notify_all();
      });
  std::string frames;
  if (FAILED(wire::AppendHello(1, wire::Hello{wire::kProtocolVersion, service, GetCurrentProcessId()}, &frames))) {
    return false;
  }
  VARIANT empty;
  VariantInit(&empty);
  if (name != nullptr && FAILED(wire::AppendCall(2, name, empty, &frames))) return false;
  connection->Send(std::move(frames));
  // One answer for the hello, and one more for the call when there is one.
  const int wanted = name == nullptr ? 1 : 2;
  std::unique_lock<std::mutex> hold(lock);
  // A close ends the wait early, but the count decides: closed after one of two answers is false,
  // closed after both is still true.
  const bool done = changed.wait_for(hold, timeout, [&] { return answers >= wanted || closed; }) && answers >= wanted;
  // The close handler takes the same mutex, so it must be free before Close.
  hold.unlock();
  connection->Close();
  io.Stop();
  return done;
}

#if !defined(_WIN32)
// The private runtime directory of this process, made (and put in the
// environment) by the first daemon started, before any client of it runs:
// the environment is not changed while other threads may read it. Removed
// at exit.
const std::string& RuntimeDirectory(std::string* error) {
  // Never destroyed: the exit handler below still reads it.
  static const std::string& dir = *new std::string([error] {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char path[] = "/tmp/ovlen-test-XXXXXX";
    if (mkdtemp(path) == nullptr) {
      *error = std::string("mkdtemp: ") + std::strerror(errno);
      // The initializer runs once per process, so this empty result stays and later calls do not
      // try again.
      return std::string();
    }
    setenv("XDG_RUNTIME_DIR", path, 1);
    // Null is fine here: the handler is registered while the directory is being set up and runs at
    // exit, when the initializer no longer needs `error`.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(RuntimeDirectory(nullptr), ignored);
    });
    return std::string(path);
  }());
  return dir;
}
#endif

}  // namespace

DaemonProcess::DaemonProcess(std::wstring service, std::vector<std::string> args, std::chrono::seconds bound)
    : m_service(std::move(service)), m_args(std::move(args)), m_bound(bound) {}

DaemonProcess::~DaemonProcess() { Kill(); }

bool DaemonProcess::PrepareEnvironment() {
#if defined(_WIN32)
  return true;
#else
  std::string error;
  return !RuntimeDirectory(&error).empty();
#endif
}

bool DaemonProcess::Start(std::chrono::milliseconds timeout) {
  std::vector<std::string> args = {"--service", Narrow(m_service), "--duration", std::to_string(m_bound.count()),
                                   "--quiet"};
  args.insert(args.end(), m_args.begin(), m_args.end());
#if defined(_WIN32)
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring exe(self, length);
  // Keeps the directory with its separator: in C:\t\run.exe the last one is at index 4, so five
  // characters stay and the name follows them. Without a separator npos + 1 is 0 and the bare name
  // is left.
  exe = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"ovlen-daemon.exe";
  std::wstring command = L"\"" + exe + L"\"";
  for (const auto& a : args) command += L" \"" + std::wstring(a.begin(), a.end()) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // CreateProcessW may write to its command line, hence data() of a local string and not a
  // constant.
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    m_error = "CreateProcessW failed: " + std::to_string(GetLastError());
    return false;
  }
  CloseHandle(info.hThread);
  // This handle stays open until WaitExit sees the exit and closes it.
  m_process = info.hProcess;
  m_pid = info.dwProcessId;
#else
  if (RuntimeDirectory(&m_error).empty()) return false;
  // OVLEN_TEST_DAEMON names another daemon program that takes the same
  // options (examples/python/ovlen_daemon.py).
  const char* other = std::getenv("OVLEN_TEST_DAEMON");
  // A variable that is set but empty counts as not set.
  const std::string exe = other != nullptr && *other != '\0'
                              ? std::string(other)
                              : std::string(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ovlen-daemon");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  // argv only points into `exe` and `args`, so both must stay alive and unchanged until the spawn
  // returns.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    m_error = exe + ": " + std::strerror(spawned);
    return false;
  }
  m_pid = static_cast<unsigned long>(pid);
#endif
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // A child that dies early, for instance over a bad option, ends the wait at once and leaves
    // its exit code for the message.
    if (!Running()) {
      m_error = "ovlen-daemon exited with " + std::to_string(m_exitCode);
      return false;
    }
    // The deadline is tested only between rounds: with a timeout of 10000 ms, a hello begun at
    // 9900 may wait for its answer until 10400.
    if (Exchange(m_service, nullptr, std::chrono::milliseconds(500))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m_error = "ovlen-daemon did not listen in time";
  Kill();
  return false;
}

bool DaemonProcess::Running() {
  if (m_pid == 0) return false;
  // Not just a query: when the child has ended, this reaps it and fills in m_exitCode.
  return !WaitExit(std::chrono::milliseconds(0));
}

bool DaemonProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (m_pid == 0) return true;
#if defined(_WIN32)
  if (WaitForSingleObject(m_process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(m_process, &code);
  m_exitCode = static_cast<int>(code);
  CloseHandle(m_process);
  m_process = nullptr;
  m_pid = 0;
  return true;
#else
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(static_cast<pid_t>(m_pid), &status, WNOHANG);
    if (done == static_cast<pid_t>(m_pid) || done < 0) {
      // A death by signal becomes 128 plus its number, so SIGKILL gives 137 and SIGTERM 143. If
      // waitpid fails there is no status to read, and the child counts as gone with -1.
      m_exitCode = done < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Once reaped, the pid may be given to another process, so it must not be signalled again.
      m_pid = 0;
      return true;
    }
    // Tested after waitpid, so a timeout of 0 still polls once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
#endif
}

bool DaemonProcess::Stop(std::chrono::milliseconds timeout) {
  if (m_pid == 0) return true;
#if defined(_WIN32)
  // The result is ignored because the exit itself decides; the wait below gets the full timeout
  // again.
  Exchange(m_service, L"OvlenDaemon.Stop", timeout);
#else
  // A child held by Suspend does not act on SIGTERM until it is resumed, so stopping it in that
  // state runs into the timeout and the kill.
  kill(static_cast<pid_t>(m_pid), SIGTERM);
#endif
  if (WaitExit(timeout)) return true;
  Kill();
  return false;
}

bool DaemonProcess::Suspend() {
#if defined(_WIN32)
  return false;
#else
  // The test for 0 matters: kill with pid 0 would stop this process's whole group, the caller
  // included.
  return m_pid != 0 && kill(static_cast<pid_t>(m_pid), SIGSTOP) == 0;
#endif
}

bool DaemonProcess::Resume() {
#if defined(_WIN32)
  return false;
#else
  return m_pid != 0 && kill(static_cast<pid_t>(m_pid), SIGCONT) == 0;
#endif
}

void DaemonProcess::Kill() {
  if (m_pid == 0) return;
#if defined(_WIN32)
  // The same code that a SIGKILL yields on the other platforms.
  TerminateProcess(m_process, 137);
#else
  kill(static_cast<pid_t>(m_pid), SIGKILL);
#endif
  // SIGKILL alone would leave a zombie and a stale m_pid; the wait clears both.
  WaitExit(std::chrono::milliseconds(10000));
}

}  // namespace ovlen::testing
