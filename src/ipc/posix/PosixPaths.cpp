/*
 * Works out where a service's socket lives and makes sure that its directory belongs to this user
 * alone. The location depends only on the environment and the effective uid, so client and server
 * meet only when both agree. A server goes through EnsurePrivateDirectory, which creates the
 * directory and then applies the same check a client makes.
 */
#ifndef _WIN32

#include "ipc/posix/PosixPaths.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ovlen::ipc {
namespace {

bool IsAbsoluteDirectory(const char* path) {
  // A relative path would depend on each process's working directory.
  if (path == nullptr || path[0] != '/') return false;
  struct stat st{};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof(text), "0%o", mode);
  return text;
}

}  // namespace

std::string ServiceDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (IsAbsoluteDirectory(runtime)) return std::string(runtime) + "/ovlen";
  const char* tmp = std::getenv("TMPDIR");
  // The uid keeps users apart in a shared directory: TMPDIR=/var/tmp and uid 1000 give
  // /var/tmp/ovlen-1000.
  const std::string base = (tmp != nullptr && tmp[0] == '/') ? std::string(tmp) : std::string("/tmp");
  return base + "/ovlen-" + std::to_string(::geteuid());
}

std::string SocketFileName(std::wstring_view service) {
  std::string name;
  name.reserve(service.size() + 5);
  for (wchar_t c : service) name.push_back(static_cast<char>(c));  // ASCII by validation
  return name + ".sock";
}

DirCheck CheckPrivateDirectory(const std::string& dir, std::string* problem) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    const int error = errno;
    *problem = std::strerror(error);
    return error == ENOENT ? DirCheck::kMissing : DirCheck::kBad;
  }
  if (S_ISLNK(st.st_mode)) {
    *problem = "is a symbolic link";
    return DirCheck::kBad;
  }
  if (!S_ISDIR(st.st_mode)) {
    *problem = "is not a directory";
    return DirCheck::kBad;
  }
  if (st.st_uid != ::geteuid()) {
    *problem = "is owned by uid " + std::to_string(st.st_uid) + ", not by us (uid " + std::to_string(::geteuid()) + ")";
    return DirCheck::kBad;
  }
  // The mask keeps the setuid, setgid and sticky bits, so 01700 is refused as well as 0755.
  const unsigned mode = st.st_mode & 07777;
  if (mode != 0700) {
    *problem = "has mode " + Octal(mode) + ", not 0700";
    return DirCheck::kBad;
  }
  return DirCheck::kOk;
}

DirCheck EnsurePrivateDirectory(const std::string& dir, std::string* problem) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have narrowed it; exactly 0700 is what the check wants.
    if (::chmod(dir.c_str(), 0700) != 0) {
      *problem = std::string("chmod: ") + std::strerror(errno);
      return DirCheck::kBad;
    }
  } else if (errno != EEXIST) {
    *problem = std::string("cannot be created: ") + std::strerror(errno);
    return DirCheck::kBad;
  }
  const DirCheck check = CheckPrivateDirectory(dir, problem);
  // Missing here means that the directory vanished after mkdir; a server must not take that for
  // "no server".
  return check == DirCheck::kMissing ? DirCheck::kBad : check;
}

}  // namespace ovlen::ipc

#endif  // !_WIN32
