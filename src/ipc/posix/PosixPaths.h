// Where a service's socket lives on Linux, and the checks of its private
// directory. Internal to ovlen_ipc (and its tests).
#ifndef OVLEN_IPC_POSIX_POSIXPATHS_H_
#define OVLEN_IPC_POSIX_POSIXPATHS_H_

#include <string>
#include <string_view>

namespace ovlen::ipc {

// $XDG_RUNTIME_DIR/ovlen when XDG_RUNTIME_DIR is absolute and a directory,
// else <TMPDIR when absolute, or /tmp>/ovlen-<euid>.
std::string ServiceDirectory();
// "<service>.sock" (the identifier must be valid).
std::string SocketFileName(std::wstring_view service);

enum class DirCheck { kOk, kMissing, kBad };
// kOk when `dir` is a directory (not a symbolic link) owned by the
// effective uid with mode exactly 0700; else *problem says what is wrong.
DirCheck CheckPrivateDirectory(const std::string& dir, std::string* problem);
// Creates `dir` with mode 0700 when missing (its parent must exist), then
// checks it; never kMissing.
DirCheck EnsurePrivateDirectory(const std::string& dir, std::string* problem);

}  // namespace ovlen::ipc

#endif  // OVLEN_IPC_POSIX_POSIXPATHS_H_
