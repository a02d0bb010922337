#include "wsrelay/stream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/lookup.h"

namespace nolvane::wsrelay {

using namespace std::chrono_literals;

Error timeoutError() { return Error("i/o timeout", ErrorKind::Deadline); }

namespace {

bool expired(Clock::time_point deadline) { return deadline != Clock::time_point{} && Clock::now() >= deadline; }

Error cancelledError() { return Error("context canceled", ErrorKind::Cancelled); }

std::string addressText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(sin->sin_port));
  }
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(sin6->sin6_port));
}

// Polls fd (and cancelFd when given) until ready, the deadline, or a
// one-second slice; callers retry their operation after every return.
Status pollOnce(int fd, short events, Clock::time_point deadline, int cancelFd) {
  auto slice = std::chrono::milliseconds(1000);
  if (deadline != Clock::time_point{}) {
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) return fail(timeoutError());
    slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(left));
  }
  pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
  int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, static_cast<int>(slice.count()));
  if (n < 0 && errno != EINTR) return fail(sysError("poll", errno));
  if (cancelFd >= 0 && (fds[1].revents & POLLIN)) return fail(cancelledError());
  return {};
}

Result<int> connectOne(const Context& ctx, const SockAddr& a, Clock::time_point deadline) {
  UniqueFd fd(::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(sysError("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0) {
    if (errno != EINPROGRESS) return fail(sysError("connect", errno));
    for (;;) {
      if (auto st = pollOnce(fd.get(), POLLOUT, deadline, ctx.pollFd()); !st) return fail(st.error());
      pollfd p{fd.get(), POLLOUT, 0};
      if (::poll(&p, 1, 0) > 0) break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return fail(sysError("connect", soerr));
  }
  // WireGuard datagrams are latency bound; never hold one back.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd.release();
}

// A socket BIO that writes with MSG_NOSIGNAL, so a peer that went away
// yields EPIPE instead of killing the process with SIGPIPE.
int bioFd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(bioFd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(bioFd(b), data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nolvane socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, [](BIO* b) { BIO_set_init(b, 1); return 1; });
    return m;
  }();
  return method;
}

std::string opensslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fmt::format("error {:x}", code);
}

bool isIpLiteral(const std::string& host) {
  in6_addr buf;
  return inet_pton(AF_INET, host.c_str(), &buf) == 1 || inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

}  // namespace

Stream::~Stream() {
  if (ssl_) SSL_free(ssl_);
  if (sslCtx_) SSL_CTX_free(sslCtx_);
  ::close(fd_);
}

Result<std::unique_ptr<Stream>> Stream::dialTcp(const Context& ctx, const std::string& host, uint16_t port) {
  auto addrs = lookupHost(ctx, host, port);
  if (!addrs) return fail(addrs.error());
  if (addrs->empty()) return failf("lookup {}: no such host", host);
  std::optional<Error> last;
  for (size_t i = 0; i < addrs->size(); ++i) {
    // Later addresses keep a share of the time, so one black hole does not
    // use it all.
    auto deadline = ctx.deadline().value_or(Clock::time_point{});
    if (deadline != Clock::time_point{} && i + 1 < addrs->size()) {
      auto share = std::max<Duration>((deadline - Clock::now()) / static_cast<long>(addrs->size() - i), 2s);
      deadline = std::min(deadline, Clock::now() + share);
    }
    auto fd = connectOne(ctx, (*addrs)[i], deadline);
    if (fd) return std::unique_ptr<Stream>(new Stream(*fd, addressText((*addrs)[i].ss)));
    last = fd.error();
    if (fd.error().is(ErrorKind::Cancelled) || ctx.done()) break;
  }
  return fail(*last);
}

Error Stream::tlsError(const char* what, int ret) {
  int err = SSL_get_error(ssl_, ret);
  if (err == SSL_ERROR_SYSCALL && errno != 0) {
    ERR_clear_error();
    return sysError(what, errno);
  }
  if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return endOfStream();
  }
  long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return Error(fmt::format("tls: certificate verify failed: {}", X509_verify_cert_error_string(verify)));
  }
  return Error(fmt::format("tls: {}", opensslReason()));
}

Status Stream::waitFor(short events, Clock::time_point deadline, int cancelFd) {
  if (closed_) return fail(closedError());
  auto st = pollOnce(fd_, events, deadline, cancelFd);
  if (closed_) return fail(closedError());
  return st;
}

Status Stream::startTls(const Context& ctx, const TlsConfig& cfg) {
  if (cfg.serverName.empty()) return failf("tls: no server name to verify");
  sslCtx_ = SSL_CTX_new(TLS_client_method());
  if (!sslCtx_) return failf("tls: {}", opensslReason());
  SSL_CTX_set_min_proto_version(sslCtx_, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(sslCtx_);
  if (!cfg.caFile.empty() && SSL_CTX_load_verify_locations(sslCtx_, cfg.caFile.c_str(), nullptr) != 1)
    return failf("tls: load {}: {}", cfg.caFile, opensslReason());
  SSL_CTX_set_verify(sslCtx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(sslCtx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(sslCtx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  ssl_ = SSL_new(sslCtx_);
  BIO* bio = ssl_ ? BIO_new(socketMethod()) : nullptr;
  if (!bio) return failf("tls: {}", opensslReason());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  SSL_set_bio(ssl_, bio, bio);
  if (isIpLiteral(cfg.serverName)) {
    // No SNI for addresses; the certificate must name the address itself.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), cfg.serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, cfg.serverName.c_str());
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl_, cfg.serverName.c_str());
  }

  auto deadline = ctx.deadline().value_or(Clock::time_point{});
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int ret = SSL_connect(ssl_);
    if (ret == 1) return {};
    int err = SSL_get_error(ssl_, ret);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      Error e = tlsError("tls handshake", ret);
      if (e.message() == "EOF") return fail(Error("tls handshake: connection closed by peer", ErrorKind::Closed));
      return fail(e);
    }
    if (auto st = waitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, ctx.pollFd()); !st)
      return fail(st.error());
  }
}

Result<size_t> Stream::read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    if (closed_) return fail(closedError());
    if (expired(readDeadline_.load())) return fail(timeoutError());
    short wait = POLLIN;
    if (ssl_) {
      std::unique_lock lk(sslMu_);
      ERR_clear_error();
      errno = 0;
      size_t n = 0;
      int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      if (ret == 1) return n;
      int err = SSL_get_error(ssl_, ret);
      if (err == SSL_ERROR_WANT_WRITE) {
        wait = POLLOUT;
      } else if (err != SSL_ERROR_WANT_READ) {
        Error e = tlsError("read", ret);
        return fail(closed_ ? closedError() : e);
      }
    } else {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return fail(closed_ ? closedError() : endOfStream());
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(closed_ ? closedError() : sysError("read", errno));
    }
    if (auto st = waitFor(wait, readDeadline_.load()); !st) return fail(st.error());
  }
}

Status Stream::write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    if (closed_) return fail(closedError());
    if (expired(writeDeadline_.load())) return fail(timeoutError());
    short wait = POLLOUT;
    if (ssl_) {
      std::unique_lock lk(sslMu_);
      ERR_clear_error();
      errno = 0;
      size_t n = 0;
      int ret = SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n);
      if (ret == 1) {
        done += n;
        continue;
      }
      int err = SSL_get_error(ssl_, ret);
      if (err == SSL_ERROR_WANT_READ) {
        wait = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        Error e = tlsError("write", ret);
        return fail(closed_ ? closedError() : e);
      }
    } else {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(closed_ ? closedError() : sysError("write", errno));
    }
    if (auto st = waitFor(wait, writeDeadline_.load()); !st) return fail(st.error());
  }
  return {};
}

Status Stream::close() {
  if (closed_.exchange(true)) return {};
  if (ssl_) {
    // Best effort close notification; the socket is non-blocking, so this
    // never waits on a peer that stopped reading.
    std::lock_guard lk(sslMu_);
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return fail(sysError("close", errno));
  return {};
}

}  // namespace nolvane::wsrelay
