/*
 * Serves the configuration protocol on a Unix stream socket named after the interface. start
 * checks the name and any socket already at the path. It binds in a private temporary directory
 * and renames the socket into place, then runs acceptLoop on a thread. acceptLoop waits on the
 * listener and an eventfd, and serves each connection to the end on that thread, one client at a
 * time, through serveUapiConnection. That function reads lines with LineReader and hands get=1 and
 * set=1 requests to Device::ipcGet and ipcSet. close signals the eventfd, joins the thread and
 * removes the socket file only if it is still the one bound here.
 */
#include "wg/uapi/uapi_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"

namespace nolvane::wg {

namespace {

// 32 << 20 is 32 MiB of request text. The timeout bounds each wait for data, not the whole
// request.
constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxRequest = 32 << 20;
constexpr int kClientTimeoutMs = 10000;

sockaddr_un unixAddress(const std::string& path, socklen_t& len) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  // The length covers the family field plus the path and its terminating NUL.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return sa;
}

// True when a process accepts connections on the socket at path.
bool socketIsLive(const std::string& path) {
  // connect succeeds only while some process listens at the path; a missing or abandoned socket
  // gives false.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  socklen_t len;
  auto sa = unixAddress(path, len);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) == 0;
}

// Buffered line reader over a socket with a per-read timeout.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  bool overlong() const { return overlong_; }
  // false on end of stream, error, timeout or an overlong line.
  bool next(std::string& line) {
    line.clear();
    for (;;) {
      while (pos_ < len_) {
        char c = buf_[pos_++];
        if (c == '\n') return true;
        if (line.size() >= kMaxLine) {
          overlong_ = true;
          return false;
        }
        line.push_back(c);
      }
      pollfd p{fd_, POLLIN, 0};
      // Zero is a timeout; a negative result, including EINTR, also ends reading.
      if (::poll(&p, 1, kClientTimeoutMs) <= 0) return false;
      ssize_t r = ::recv(fd_, buf_, sizeof buf_, 0);
      if (r <= 0) return false;
      pos_ = 0;
      len_ = static_cast<size_t>(r);
    }
  }

 private:
  int fd_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
  bool overlong_ = false;
};

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a vanished client into an error instead of SIGPIPE; partial sends are
    // resumed from off.
    ssize_t r = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

void serveUapiConnection(int conn, Device& device) {
  LineReader in(conn);
  std::string line;
  while (in.next(line)) {
    if (line == "get=1") {
      bool got = in.next(line);
      // End of stream after get=1 closes quietly. An overlong or non-blank second line answers
      // EINVAL.
      if (!got && !in.overlong()) return;
      if (!got || !line.empty()) {
        writeAll(conn, fmt::format("errno={}\n\n", -EINVAL));
        return;
      }
      auto text = device.ipcGet();
      if (!writeAll(conn, text ? *text + "errno=0\n\n" : fmt::format("errno={}\n\n", -text.error().code()))) return;
    } else if (line == "set=1") {
      std::string request;
      bool complete = false;
      // Lines are gathered until the blank terminator. End of stream, timeout, an overlong line or
      // passing kMaxRequest all leave complete false, which answers EIO and closes the connection.
      while (in.next(line)) {
        if (line.empty()) {
          complete = true;
          break;
        }
        if (request.size() + line.size() + 1 > kMaxRequest) break;
        request += line;
        request += '\n';
      }
      if (!complete) {
        writeAll(conn, fmt::format("errno={}\n\n", -EIO));
        return;
      }
      auto r = device.ipcSet(request);
      if (!writeAll(conn, fmt::format("errno={}\n\n", r ? 0 : -r.error().code()))) return;
      if (!r) return;  // the rest of a failed request is not read
    } else {
      return;  // unknown operation: close without a reply
    }
  }
}

Result<std::unique_ptr<UapiServer>> UapiServer::start(const std::string& iface, Device& device, Logger log,
                                                      UapiSocketOptions options) {
  std::unique_ptr<UapiServer> s(new UapiServer(device, std::move(log)));
  // These names would place the socket outside the directory.
  if (iface.empty() || iface.find('/') != std::string::npos || iface == "." || iface == "..")
    return fail(fmt::format("invalid interface name {:?}", iface));
  s->path_ = options.directory + "/" + iface + ".sock";
  if (::mkdir(options.directory.c_str(), 0755) != 0 && errno != EEXIST)
    return std::unexpected(sysError("create " + options.directory, errno));

  struct stat st{};
  // lstat does not follow a symlink, so a link at the path counts as not a socket. When the socket
  // is live and that is not an error, the server is returned without a listener or thread, and
  // close then does nothing.
  if (::lstat(s->path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(fmt::format("{} exists and is not a socket", s->path_));
    if (socketIsLive(s->path_)) {
      if (options.liveSocketIsError) return fail(fmt::format("UAPI socket {} is in use by another process", s->path_));
      s->log_.errorf("warning: UAPI socket {} is in use by another process; not serving configuration", s->path_);
      return s;
    }
    ::unlink(s->path_.c_str());  // left by a process that is gone
  }

  // Wakes the accept loop when closing.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(sysError("eventfd", errno));

  // Bind inside a private directory, then move the socket into place, so it
  // is never reachable with looser permissions.
  std::string tmpl = options.directory + "/.uapi-XXXXXX";
  std::vector<char> dir(tmpl.begin(), tmpl.end());
  dir.push_back('\0');
  if (!::mkdtemp(dir.data())) return std::unexpected(sysError("create temporary socket directory", errno));
  std::string tmpPath = std::string(dir.data()) + "/s";
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) {
    int e = errno;
    ::rmdir(dir.data());
    return std::unexpected(sysError("socket", e));
  }
  int fd = listener.get();
  socklen_t len;
  auto sa = unixAddress(tmpPath, len);
  int err = 0;
  // The first failing call's errno is kept. The temporary name and directory are removed either
  // way; after a successful rename, the unlink finds nothing.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::chmod(tmpPath.c_str(), 0600) != 0 ||
      ::listen(fd, 16) != 0 || ::rename(tmpPath.c_str(), s->path_.c_str()) != 0)
    err = errno;
  ::unlink(tmpPath.c_str());
  ::rmdir(dir.data());
  if (err) return std::unexpected(sysError("listen on " + s->path_, err));
  // The device and inode let close tell this socket from one another process later put at the same
  // path.
  if (::stat(s->path_.c_str(), &st) == 0) {
    s->dev_ = st.st_dev;
    s->ino_ = st.st_ino;
  }
  s->fd_ = std::move(listener);
  s->wake_ = std::move(wake);
  // The thread holds a raw pointer, which close, called from the destructor, makes valid by
  // joining before the server goes away.
  s->thread_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

UapiServer::~UapiServer() { close(); }

void UapiServer::close() {
  // fd_ is empty after an early start or a previous close, which makes close safe to repeat.
  if (!fd_) return;
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  struct stat st{};
  if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  fd_.reset();
  wake_.reset();
}

void UapiServer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log_.errorf("UAPI socket: poll: {}", std::strerror(errno));
      return;
    }
    // A wake-up takes priority over a pending connection.
    if (p[1].revents) return;
    UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    // Serving on this thread means close waits for the current client, which can block up to
    // kClientTimeoutMs per read.
    serveUapiConnection(conn.get(), device_);
  }
}

}  // namespace nolvane::wg
