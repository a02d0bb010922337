#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/fd.h"

namespace nolvane {

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, Sync sync) {
  std::string tmp = path + ".tmp";
  // A leftover temporary file may carry a wider mode; start from nothing.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove " + tmp, errno));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return fail(sysError("open " + tmp, errno));
  auto failRemoving = [&](const std::string& what, int e) {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(sysError(what + " " + tmp, e));
  };
  // The umask may have narrowed the mode; set exactly what was asked before any byte lands.
  if (::fchmod(fd.get(), mode) != 0) return failRemoving("chmod", errno);
  if (auto st = writeAll(fd.get(), data); !st) return failRemoving("write", st.error().code());
  if (sync == Sync::Durable && ::fsync(fd.get()) != 0) return failRemoving("write", errno);
  if (auto st = fd.close(); !st) return failRemoving("write", st.error().code());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("rename " + tmp, e));
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(sysError("open " + path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return failf("mkdir: empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir " + path, ENOTDIR));
  }
  auto slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0)
    if (auto st2 = makeDirs(path.substr(0, slash), mode); !st2) return st2;
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir " + path, errno));
  }
  // The umask may have narrowed the mode; widen to exactly what was asked
  // (never wider than mode, so the folder is never more open than meant).
  if (::chmod(path.c_str(), mode) != 0) return fail(sysError("chmod " + path, errno));
  return {};
}

std::string lookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return executable(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : kDefaultSearchPath;
  for (;;) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // A root program never runs what the working folder happens to hold:
    // empty and relative entries are skipped.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      if (executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace nolvane
