// The Windows side: an overlapped named pipe named after the user's SID,
// created with an owner-only DACL for local clients only; both ends check
// that the other process runs as the same user.
#include <asio.hpp>

#ifdef _WIN32

#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <vector>

#include "ipc/IoContextImpl.h"
#include "ipc/LocalChannel.h"
#include "ipc/StreamConnection.h"
#include "ipc/windows/PipeTesting.h"
#include "tools/Mutex.h"
#include "tools/ThreadSafety.h"

namespace ovlen::ipc {
namespace {

std::atomic<int> g_failNextInstances{0};  // FailNextPipeInstancesForTesting

// True when a test asked for this further instance to fail.
bool InjectedInstanceFailure() {
  int left = g_failNextInstances.load();
  while (left > 0 && !g_failNextInstances.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

using Pipe = asio::windows::stream_handle;
using PipeConnection = StreamConnection<Pipe>;

constexpr DWORD kPipeBufferBytes = 64 * 1024;
// Connect waits for a free instance of a busy pipe this many times this long.
constexpr int kBusyAttempts = 20;
constexpr DWORD kBusyWaitMs = 250;

class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE h = nullptr) : m_h(h) {}
  ~ScopedHandle() {
    if (valid()) ::CloseHandle(m_h);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return m_h; }
  HANDLE* put() { return &m_h; }
  bool valid() const { return m_h != nullptr && m_h != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(m_h, nullptr); }
  void reset(HANDLE h) {
    if (valid()) ::CloseHandle(m_h);
    m_h = h;
  }

 private:
  HANDLE m_h;
};

// Memory the system allocated with LocalAlloc.
template <class T>
class ScopedLocal {
 public:
  ScopedLocal() = default;
  ~ScopedLocal() {
    if (m_p) ::LocalFree(m_p);
  }
  ScopedLocal(const ScopedLocal&) = delete;
  ScopedLocal& operator=(const ScopedLocal&) = delete;
  T get() const { return m_p; }
  T* put() { return &m_p; }

 private:
  T m_p = nullptr;
};

void SetWhy(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}

void Log(const Options& options, const std::string& line) {
  if (options.log) options.log(line);
}

std::string Narrow(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

std::string Win32Error(DWORD error) {
  return "error " + std::to_string(error) + " (" + std::system_category().message(static_cast<int>(error)) + ")";
}

// The user SID in a token, copied out.
bool TokenUserSid(HANDLE token, std::vector<BYTE>* buffer, std::string* why) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) {
    SetWhy(why, "GetTokenInformation(TokenUser): " + Win32Error(::GetLastError()));
    return false;
  }
  buffer->assign(size, 0);
  if (!::GetTokenInformation(token, TokenUser, buffer->data(), size, &size)) {
    SetWhy(why, "GetTokenInformation(TokenUser): " + Win32Error(::GetLastError()));
    return false;
  }
  return true;
}

PSID SidIn(std::vector<BYTE>& tokenUser) { return reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid; }

std::wstring SidText(PSID sid) {
  ScopedLocal<LPWSTR> text;
  if (!::ConvertSidToStringSidW(sid, text.put())) return L"?";
  return text.get();
}

// This process's user.
struct CurrentUser {
  std::vector<BYTE> tokenUser;
  std::wstring text;
  PSID sid() { return SidIn(tokenUser); }
};

bool GetCurrentUser(CurrentUser* user, std::string* why) {
  ScopedHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) {
    SetWhy(why, "ipc: OpenProcessToken: " + Win32Error(::GetLastError()));
    return false;
  }
  std::string problem;
  if (!TokenUserSid(token.get(), &user->tokenUser, &problem)) {
    SetWhy(why, "ipc: " + problem);
    return false;
  }
  user->text = SidText(user->sid());
  return true;
}

// The SID a peer must run as: the option's, else ours.
class ExpectedUser {
 public:
  HRESULT Init(const Options& options, CurrentUser& self, std::string* why) {
    if (!options.expectedSid) {
      m_sid = self.sid();
      return S_OK;
    }
    if (!::ConvertStringSidToSidW(options.expectedSid->c_str(), m_parsed.put())) {
      SetWhy(why, "ipc: expected SID " + Narrow(*options.expectedSid) + " is not a SID");
      return E_INVALIDARG;
    }
    m_sid = m_parsed.get();
    return S_OK;
  }
  PSID sid() const { return m_sid; }

 private:
  ScopedLocal<PSID> m_parsed;
  PSID m_sid = nullptr;
};

// Whether process `pid` runs as `expected`; *detail describes the peer.
bool PeerRunsAs(DWORD pid, PSID expected, std::string* detail) {
  ScopedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) {
    *detail = "pid " + std::to_string(pid) + ": OpenProcess: " + Win32Error(::GetLastError());
    return false;
  }
  ScopedHandle token;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, token.put())) {
    *detail = "pid " + std::to_string(pid) + ": OpenProcessToken: " + Win32Error(::GetLastError());
    return false;
  }
  std::vector<BYTE> tokenUser;
  std::string problem;
  if (!TokenUserSid(token.get(), &tokenUser, &problem)) {
    *detail = "pid " + std::to_string(pid) + ": " + problem;
    return false;
  }
  *detail = "pid " + std::to_string(pid) + " runs as " + Narrow(SidText(SidIn(tokenUser))) + ", expected " +
            Narrow(SidText(expected));
  return ::EqualSid(SidIn(tokenUser), expected) != FALSE;
}

std::wstring PipeName(const std::wstring& sidText, std::wstring_view service) {
  return L"\\\\.\\pipe\\ovlen-" + sidText + L"-" + std::wstring(service);
}

// A security descriptor whose DACL lets only `owner` in.
class OwnerOnlySecurity {
 public:
  bool Init(PSID owner, std::string* why) {
    const DWORD aclBytes = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(owner);
    m_acl.assign(aclBytes, 0);
    auto* acl = reinterpret_cast<PACL>(m_acl.data());
    if (!::InitializeAcl(acl, aclBytes, ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, owner) ||
        !::InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&m_descriptor, owner, FALSE) ||
        !::SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE)) {
      SetWhy(why, "ipc: building the pipe's security descriptor: " + Win32Error(::GetLastError()));
      return false;
    }
    m_attributes.nLength = sizeof(m_attributes);
    m_attributes.lpSecurityDescriptor = &m_descriptor;
    m_attributes.bInheritHandle = FALSE;
    return true;
  }
  SECURITY_ATTRIBUTES* attributes() { return &m_attributes; }

 private:
  std::vector<BYTE> m_acl;
  SECURITY_DESCRIPTOR m_descriptor{};
  SECURITY_ATTRIBUTES m_attributes{};
};

}  // namespace

std::string EndpointName(std::wstring_view service) {
  if (!IsValidServiceId(service)) return {};
  CurrentUser user;
  if (!GetCurrentUser(&user, nullptr)) return {};
  return Narrow(PipeName(user.text, service));
}

HRESULT Connect(IoContext& io, std::wstring_view service, const Options& options, std::shared_ptr<Connection>* out,
                std::string* why) {
  out->reset();
  if (!IsValidServiceId(service)) {
    SetWhy(why, "ipc: invalid service identifier (allowed: 1 to 64 of A-Z a-z 0-9 . _ - { })");
    return E_INVALIDARG;
  }
  CurrentUser self;
  if (!GetCurrentUser(&self, why)) return E_FAIL;
  ExpectedUser expected;
  HRESULT hr = expected.Init(options, self, why);
  if (FAILED(hr)) return hr;
  const std::wstring name = PipeName(self.text, service);
  const std::string shown = Narrow(name);

  ScopedHandle pipe;
  for (int attempt = 0;; ++attempt) {
    // Identification only: the server may learn who we are, not act as us.
    pipe.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.valid()) break;
    const DWORD error = ::GetLastError();
    if (error == ERROR_PIPE_BUSY && attempt < kBusyAttempts) {
      // Every instance is taken for the moment; the server makes another.
      ::WaitNamedPipeW(name.c_str(), kBusyWaitMs);
      continue;
    }
    if (error == ERROR_PIPE_BUSY) {
      // A server is there but has had no free instance for all that time.
      SetWhy(why, "ipc: opening " + shown + ": the pipe stayed busy for " +
                      std::to_string(kBusyAttempts * kBusyWaitMs / 1000) +
                      " s (the server has no free instance: too many clients, or it cannot make more)");
      return HRESULT_FROM_WIN32(ERROR_PIPE_BUSY);
    }
    SetWhy(why, "ipc: opening " + shown + ": " + Win32Error(error));
    if (error == ERROR_FILE_NOT_FOUND) return kNoServer;
    if (error == ERROR_ACCESS_DENIED) return E_ACCESSDENIED;
    return HRESULT_FROM_WIN32(error);
  }

  ULONG serverPid = 0;
  if (!::GetNamedPipeServerProcessId(pipe.get(), &serverPid)) {
    SetWhy(why, "ipc: GetNamedPipeServerProcessId on " + shown + ": " + Win32Error(::GetLastError()));
    return E_FAIL;
  }
  std::string detail;
  if (!PeerRunsAs(serverPid, expected.sid(), &detail)) {
    const std::string line = "ipc: refused the server at " + shown + ": " + detail;
    Log(options, line);
    SetWhy(why, line);
    return E_ACCESSDENIED;
  }

  const auto& impl = io.impl();
  Pipe stream(impl->io);
  std::error_code ec;
  stream.assign(pipe.get(), ec);
  if (ec) {
    SetWhy(why, "ipc: " + ec.message());
    return E_FAIL;
  }
  pipe.release();
  auto connection = std::make_shared<PipeConnection>(impl, std::move(stream), static_cast<uint32_t>(serverPid),
                                                     options, "server pid " + std::to_string(serverPid));
  if (!impl->Register(connection)) {
    connection->Close();
    SetWhy(why, "ipc: the I/O context is stopped");
    return E_FAIL;
  }
  *out = std::move(connection);
  return S_OK;
}

struct Listener::Impl : Closable, std::enable_shared_from_this<Listener::Impl> {
  Impl(std::shared_ptr<IoContext::Impl> io_, const Options& options_, AcceptHandler onAccept_)
      : io(std::move(io_)), strand(asio::make_strand(io->io)), retry(io->io), options(options_),
        onAccept(std::move(onAccept_)) {}

  // A new instance of the pipe, waiting for a client (under pipeMutex).
  HRESULT Listen(bool first, std::string* why) OVLEN_REQUIRES(pipeMutex) {
    const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    const bool injected = !first && InjectedInstanceFailure();
    ScopedHandle h(injected ? INVALID_HANDLE_VALUE
                            : ::CreateNamedPipeW(name.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES,
                                                 kPipeBufferBytes, kPipeBufferBytes, 0, security.attributes()));
    if (!h.valid()) {
      const DWORD error = injected ? static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES) : ::GetLastError();
      if (first && (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY)) {
        SetWhy(why, "ipc: " + shownName + " is already taken (another server runs, or someone else holds the name): " +
                        Win32Error(error));
        return kAlreadyRunning;
      }
      SetWhy(why, "ipc: CreateNamedPipe " + shownName + ": " + Win32Error(error));
      return HRESULT_FROM_WIN32(error);
    }
    Pipe pipe(io->io);
    std::error_code ec;
    pipe.assign(h.get(), ec);
    if (ec) {
      SetWhy(why, "ipc: " + ec.message());
      return E_FAIL;
    }
    h.release();
    const uint64_t id = ++instance;
    asio::windows::overlapped_ptr op(
        io->io, asio::bind_executor(strand, [self = shared_from_this(), id](const std::error_code& e, size_t) {
          self->OnConnected(id, e);
        }));
    const BOOL ok = ::ConnectNamedPipe(pipe.native_handle(), op.get());
    const DWORD error = ::GetLastError();
    pending.emplace(std::move(pipe));
    if (!ok && error == ERROR_PIPE_CONNECTED) {
      op.complete(std::error_code(), 0);  // a client came between create and connect
    } else if (!ok && error != ERROR_IO_PENDING) {
      op.complete(std::error_code(static_cast<int>(error), asio::error::get_system_category()), 0);
    } else {
      op.release();  // the completion port reports it
    }
    return S_OK;
  }

  // Strand, under pipeMutex: makes the next instance; when that fails
  // (out of memory or handles, say) tries again after a pause rather than
  // stop listening for good, logging the first failure and the recovery.
  void ListenOrRetry() OVLEN_REQUIRES(pipeMutex) {
    std::string why;
    if (SUCCEEDED(Listen(false, &why))) return;
    RetryLater(why);
  }

  // Strand, under pipeMutex: one more failed attempt of the episode.
  void RetryLater(const std::string& why) OVLEN_REQUIRES(pipeMutex) {
    acceptFailures.fetch_add(1, std::memory_order_relaxed);
    if (episode.Failed()) {
      Log(options, why + "; no new clients until it works, trying every " +
                       std::to_string(kListenRetryPause.count()) + " ms");
    }
    retry.expires_after(kListenRetryPause);
    retry.async_wait(asio::bind_executor(strand, [self = shared_from_this()](const std::error_code& e) {
      if (e) return;
      TALQ::Tools::LockGuard lock(self->pipeMutex);
      if (!self->gate.Closed() && !self->pending) self->ListenOrRetry();
    }));
  }

  // Strand.
  void OnConnected(uint64_t id, const std::error_code& ec) {
    std::optional<Pipe> connected;
    {
      TALQ::Tools::LockGuard lock(pipeMutex);
      if (gate.Closed() || id != instance || !pending) return;
      connected.emplace(std::move(*pending));
      pending.reset();
      if (ec) {
        // An instance that cannot wait for clients: the next one after a
        // pause, or a lasting failure would spin.
        RetryLater("ipc: waiting for a client on " + shownName + ": " + ec.message());
        return;
      }
      if (const std::string ended = episode.Recovered(); !ended.empty()) {
        Log(options, "ipc: listening on " + shownName + " again after " + ended);
      }
      // The next instance first, so that a client never finds none.
      ListenOrRetry();
    }
    ULONG clientPid = 0;
    std::string detail;
    if (!::GetNamedPipeClientProcessId(connected->native_handle(), &clientPid)) {
      refusedPeers.fetch_add(1, std::memory_order_relaxed);
      Log(options, "ipc: refused a client on " + shownName + ": GetNamedPipeClientProcessId: " +
                       Win32Error(::GetLastError()));
      return;
    }
    if (!PeerRunsAs(clientPid, expected.sid(), &detail)) {
      refusedPeers.fetch_add(1, std::memory_order_relaxed);
      Log(options, "ipc: refused a client on " + shownName + ": " + detail);
      return;
    }
    auto connection = std::make_shared<PipeConnection>(io, std::move(*connected), static_cast<uint32_t>(clientPid),
                                                       options, "client pid " + std::to_string(clientPid));
    gate.HandOver(*io, connection, onAccept);
  }

  void Close() override {
    if (!gate.Shut()) return;
    {
      // Closing the waiting instance frees the name at once (when no client
      // is connected); its wait completes as aborted.
      TALQ::Tools::LockGuard lock(pipeMutex);
      if (pending) {
        std::error_code ignored;
        pending->close(ignored);
      }
    }
    io->PostOrRun(strand, [self = shared_from_this()] {
      TALQ::Tools::LockGuard lock(self->pipeMutex);
      self->pending.reset();
      self->retry.cancel();
      self->onAccept = nullptr;
    });
  }

  const std::shared_ptr<IoContext::Impl> io;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer retry;  // strand only: the pause after a failed instance
  FailureEpisode episode;    // strand only, under pipeMutex
  std::atomic<uint64_t> refusedPeers{0}, acceptFailures{0};  // read by Figures from any thread
  const Options options;
  AcceptHandler onAccept;  // strand only, under gate while it runs
  CurrentUser self;
  ExpectedUser expected;
  OwnerOnlySecurity security;
  std::wstring name;
  std::string shownName;
  TALQ::Tools::Mutex pipeMutex;
  std::optional<Pipe> pending OVLEN_GUARDED_BY(pipeMutex);  // the instance waiting for a client
  uint64_t instance OVLEN_GUARDED_BY(pipeMutex) = 0;
  AcceptGate gate;
};

void FailNextPipeInstancesForTesting(int count) { g_failNextInstances.store(count > 0 ? count : 0); }

Listener::Listener() = default;
Listener::~Listener() { Close(); }

void Listener::Close() {
  if (m_impl) m_impl->Close();
}

ListenerFigures Listener::Figures() const {
  if (!m_impl) return {};
  return {m_impl->refusedPeers.load(std::memory_order_relaxed), m_impl->acceptFailures.load(std::memory_order_relaxed)};
}

std::string Listener::Endpoint() const {
  return m_impl && !m_impl->gate.Closed() ? m_impl->shownName : std::string();
}

HRESULT Listener::Open(IoContext& io, std::wstring_view service, const Options& options, AcceptHandler onAccept,
                       std::string* why) {
  if (m_impl && !m_impl->gate.Closed()) {
    SetWhy(why, "ipc: the listener is already open");
    return E_FAIL;
  }
  if (!IsValidServiceId(service)) {
    SetWhy(why, "ipc: invalid service identifier (allowed: 1 to 64 of A-Z a-z 0-9 . _ - { })");
    return E_INVALIDARG;
  }
  const auto& ioImpl = io.impl();
  auto impl = std::make_shared<Impl>(ioImpl, options, std::move(onAccept));
  if (!GetCurrentUser(&impl->self, why)) return E_FAIL;
  HRESULT hr = impl->expected.Init(options, impl->self, why);
  if (FAILED(hr)) return hr;
  if (!impl->security.Init(impl->self.sid(), why)) return E_FAIL;
  impl->name = PipeName(impl->self.text, service);
  impl->shownName = Narrow(impl->name);
  if (!ioImpl->Register(impl)) {
    SetWhy(why, "ipc: the I/O context is stopped");
    return E_FAIL;
  }
  // A pipe of that name means another server (or a squatter) has it. The
  // first-instance flag refuses it too, but wine 8 ignores that flag; asking
  // first also works there and does not disturb the other server.
  if (::WaitNamedPipeW(impl->name.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    impl->Close();
    SetWhy(why, "ipc: " + impl->shownName + " is already taken (another server runs, or someone else holds the name)");
    return kAlreadyRunning;
  }
  {
    TALQ::Tools::LockGuard lock(impl->pipeMutex);
    hr = impl->Listen(/*first=*/true, why);
  }
  if (FAILED(hr)) {
    impl->Close();
    return hr;
  }
  m_impl = impl;
  return S_OK;
}

}  // namespace ovlen::ipc

#endif  // _WIN32
