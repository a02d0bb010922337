/*
 * Implements the relay stream over a non-blocking TCP socket, optionally carrying TLS through a
 * custom BIO. dialTcp resolves the host and tries each address in turn. startTls attaches an SSL
 * object whose BIO reads straight from the socket but only queues output into tlsOut_. Every path
 * that produces TLS bytes (the handshake, write, and a read that answers the peer) then calls
 * flushTls. flushTls moves the queue into sending_ under sslMu_ and sends it under sendMu_, so
 * records leave in order. Blocking is done with pollOnce in slices of at most one second, with
 * closed_ and the deadlines checked again around each wait.
 */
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
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/lookup.h"

namespace nolvane::wsrelay {

using namespace std::chrono_literals;

Error timeoutError() { return Error("i/o timeout", ErrorKind::Deadline); }

namespace {

// A default-constructed time point means no deadline, so it never expires.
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
  // The slice is the time left, rounded up to whole milliseconds. For example, 250 ms left polls
  // for 250 ms, 1.5 s left polls for 1000 ms, and 0.3 ms left polls for 1 ms rather than 0.
  auto slice = std::chrono::milliseconds(1000);
  if (deadline != Clock::time_point{}) {
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) return fail(timeoutError());
    slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(left));
  }
  pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
  // The cancel descriptor is only polled when one is given; otherwise only the first entry is
  // passed.
  int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, static_cast<int>(slice.count()));
  // EINTR returns success like a timeout; the caller simply retries its operation.
  if (n < 0 && errno != EINTR) return fail(sysError("poll", errno));
  // Cancellation is checked even when fd is also ready, so a cancelled context wins.
  if (cancelFd >= 0 && (fds[1].revents & POLLIN)) return fail(cancelledError());
  return {};
}

Result<int> connectOne(const Context& ctx, const SockAddr& a, Clock::time_point deadline) {
  UniqueFd fd(::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(sysError("socket", errno));
  // A non-blocking connect normally reports EINPROGRESS. Any other failure is final for this
  // address.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0) {
    if (errno != EINPROGRESS) return fail(sysError("connect", errno));
    for (;;) {
      if (auto st = pollOnce(fd.get(), POLLOUT, deadline, ctx.pollFd()); !st) return fail(st.error());
      pollfd p{fd.get(), POLLOUT, 0};
      // pollOnce may return after a slice without readiness. This zero-timeout poll tells the two
      // cases apart, so the loop only leaves once the socket is writable.
      if (::poll(&p, 1, 0) > 0) break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    // SO_ERROR holds the outcome of the asynchronous connect: a refused or unreachable address is
    // reported here, not by poll.
    if (soerr != 0) return fail(sysError("connect", soerr));
  }
  // WireGuard datagrams are latency bound; never hold one back.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Ownership of the descriptor passes to the caller.
  return fd.release();
}

std::string opensslReason() {
  // Only the oldest queued error code is reported; the rest of the queue is discarded.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fmt::format("error {:x}", code);
}

bool isIpLiteral(const std::string& host) {
  // An in6_addr is large enough for either family's binary form.
  in6_addr buf;
  return inet_pton(AF_INET, host.c_str(), &buf) == 1 || inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// Only flush reports success. There is nothing to flush here, since queued output is sent by
// flushTls.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Several records per read: a burst from the relay costs one recv, not two
// (header, then body) per record.
constexpr size_t kTlsReadBuffer = 128 * 1024;
// A rare huge write should not pin its memory for the connection's life.
constexpr size_t kKeepTlsOut = 1 << 20;

}  // namespace

// Output only queues: the writer sends it once the whole write is encrypted.
int Stream::bioWrite(BIO* b, const char* data, int len) {
  // The whole buffer is always accepted, so OpenSSL never sees a short or retried write on this
  // BIO.
  BIO_clear_retry_flags(b);
  auto& out = static_cast<Stream*>(BIO_get_data(b))->tlsOut_;
  out.insert(out.end(), data, data + len);
  return len;
}

int Stream::bioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(static_cast<Stream*>(BIO_get_data(b))->fd_, data, static_cast<size_t>(len), 0);
  // Marking retry on EAGAIN makes SSL_read_ex or SSL_connect report SSL_ERROR_WANT_READ, which
  // callers turn into a poll. A return of 0 signals the peer's end of stream to OpenSSL.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

BIO_METHOD* Stream::bioMethod() {
  // Built once, on the first call, and shared by every stream; it is never freed.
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

Stream::~Stream() {
  // SSL_free also frees the BIO attached with SSL_set_bio. The socket is closed only here, never
  // in close(), so another thread can never find the descriptor number reused.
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
      // Each address but the last gets an equal share of the time left, but at least 2 s and never
      // past the real deadline. For example, 9 s left with three addresses gives the first one 3
      // s. With 1 s left, the 2 s floor is capped back to the deadline. The last address always
      // gets all the time that remains.
      auto share = std::max<Duration>((deadline - Clock::now()) / static_cast<long>(addrs->size() - i), 2s);
      deadline = std::min(deadline, Clock::now() + share);
    }
    auto fd = connectOne(ctx, (*addrs)[i], deadline);
    if (fd) return std::unique_ptr<Stream>(new Stream(*fd, addressText((*addrs)[i].ss)));
    last = fd.error();
    // Cancellation or a finished context stops the search; any other failure moves on to the next
    // address.
    if (fd.error().is(ErrorKind::Cancelled) || ctx.done()) break;
  }
  // last is set, because the list was checked to be non-empty and each failed iteration stores its
  // error.
  return fail(*last);
}

Error Stream::tlsError(const char* what, int ret) {
  int err = SSL_get_error(ssl_, ret);
  // errno was zeroed before the OpenSSL call, so a non-zero value here is the socket's own
  // failure.
  if (err == SSL_ERROR_SYSCALL && errno != 0) {
    ERR_clear_error();
    return sysError(what, errno);
  }
  // With SSL_OP_IGNORE_UNEXPECTED_EOF set, a peer that closes without a close notification is also
  // reported as a zero return, and so ends up as endOfStream().
  if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return endOfStream();
  }
  long verify = SSL_get_verify_result(ssl_);
  // A failed certificate check is reported with its verification reason instead of the generic
  // OpenSSL reason.
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return Error(fmt::format("tls: certificate verify failed: {}", X509_verify_cert_error_string(verify)));
  }
  return Error(fmt::format("tls: {}", opensslReason()));
}

Status Stream::waitFor(short events, Clock::time_point deadline, int cancelFd) {
  // closed_ is checked both before and after the poll, so a close() that wakes the poll yields
  // closedError() instead of the poll's own result.
  if (closed_) return fail(closedError());
  auto st = pollOnce(fd_, events, deadline, cancelFd);
  if (closed_) return fail(closedError());
  return st;
}

Status Stream::startTls(const Context& ctx, const TlsConfig& cfg) {
  // An empty name is refused here. Filling it in from the URL's host is up to the caller.
  if (cfg.serverName.empty()) return failf("tls: no server name to verify");
  sslCtx_ = SSL_CTX_new(TLS_client_method());
  if (!sslCtx_) return failf("tls: {}", opensslReason());
  SSL_CTX_set_min_proto_version(sslCtx_, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(sslCtx_);
  if (!cfg.caFile.empty() && SSL_CTX_load_verify_locations(sslCtx_, cfg.caFile.c_str(), nullptr) != 1)
    return failf("tls: load {}: {}", cfg.caFile, opensslReason());
  // With SSL_VERIFY_PEER and no callback, the handshake fails unless the chain verifies and the
  // host or IP check set below matches.
  SSL_CTX_set_verify(sslCtx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(sslCtx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Read-ahead lets one recv pull in several records, which read() then drains in one call.
  SSL_CTX_set_read_ahead(sslCtx_, 1);
  SSL_CTX_set_default_read_buffer_len(sslCtx_, kTlsReadBuffer);

  ssl_ = SSL_new(sslCtx_);
  BIO* bio = ssl_ ? BIO_new(bioMethod()) : nullptr;
  if (!bio) return failf("tls: {}", opensslReason());
  // The static BIO callbacks find this stream through the BIO's data pointer.
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  if (isIpLiteral(cfg.serverName)) {
    // No SNI for addresses; the certificate must name the address itself.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), cfg.serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, cfg.serverName.c_str());
    // Partial wildcards are refused; only whole-label wildcards in the certificate can match.
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl_, cfg.serverName.c_str());
  }

  auto deadline = ctx.deadline().value_or(Clock::time_point{});
  for (;;) {
    int ret, err;
    std::optional<Error> e;
    {
      std::lock_guard lk(sslMu_);
      ERR_clear_error();
      errno = 0;
      ret = SSL_connect(ssl_);
      err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
      // The error is built while the lock is held, so the SSL state and error queue it reads still
      // belong to this call.
      if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) e = tlsError("tls handshake", ret);
    }
    // Output only queues (see bioWrite): it leaves here, before any wait.
    if (auto st = flushTls(deadline, ctx.pollFd()); !st) return fail(st.error());
    if (err == SSL_ERROR_NONE) return {};
    if (err != SSL_ERROR_WANT_READ) {
      // The end-of-stream error from tlsError is reworded so a peer that hangs up during the
      // handshake is reported as such.
      if (e->message() == "EOF") return fail(Error("tls handshake: connection closed by peer", ErrorKind::Closed));
      return fail(*e);
    }
    if (auto st = waitFor(POLLIN, deadline, ctx.pollFd()); !st) return fail(st.error());
  }
}

Status Stream::flushTls(Clock::time_point deadline, int cancelFd) {
  // Lock order is always sendMu_ before sslMu_. read and write release sslMu_ before calling here,
  // and close() takes them in the same order.
  std::lock_guard send(sendMu_);
  for (;;) {
    // A leftover from an earlier failed flush is finished first. Only then is the next batch taken
    // from tlsOut_, which keeps bytes in order.
    if (sent_ == sending_.size()) {
      sending_.clear();
      sent_ = 0;
      // A buffer that grew past 1 MiB is released instead of cleared.
      if (sending_.capacity() > kKeepTlsOut) std::vector<uint8_t>().swap(sending_);
      std::lock_guard lk(sslMu_);
      if (tlsOut_.empty()) return {};
      sending_.swap(tlsOut_);
    }
    if (closed_) return fail(closedError());
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error rather than a SIGPIPE.
    ssize_t n = ::send(fd_, sending_.data() + sent_, sending_.size() - sent_, MSG_NOSIGNAL);
    if (n >= 0) {
      sent_ += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(closed_ ? closedError() : sysError("write", errno));
    if (auto st = waitFor(POLLOUT, deadline, cancelFd); !st) return fail(st.error());
  }
}

Result<size_t> Stream::read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    if (closed_) return fail(closedError());
    // The read deadline is rechecked on every pass, including after each poll slice, so a deadline
    // changed mid-read takes effect within a second.
    if (expired(readDeadline_.load())) return fail(timeoutError());
    if (ssl_) {
      size_t n = 0;
      int ret, err;
      bool output;
      std::optional<Error> e;
      {
        std::lock_guard lk(sslMu_);
        ERR_clear_error();
        errno = 0;
        ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
        err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
        if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) e = tlsError("read", ret);
        // One call returns at most one record: take every record already
        // read ahead too, so the caller gets a whole batch per wake-up. What
        // stops this (no more bytes yet, or an error) is the next call's.
        while (err == SSL_ERROR_NONE && n < buf.size() && SSL_has_pending(ssl_)) {
          size_t more = 0;
          ERR_clear_error();
          if (SSL_read_ex(ssl_, buf.data() + n, buf.size() - n, &more) != 1) break;
          n += more;
        }
        // Clears any error left by the extra read that stopped the loop, so it cannot leak into a
        // later tlsError on this thread.
        ERR_clear_error();
        output = !tlsOut_.empty();
      }
      // Reading may answer the peer (a key update): that goes out now.
      if (output)
        if (auto st = flushTls(readDeadline_.load()); !st) return fail(st.error());
      // The bytes gathered are returned even if a following record ended the loop early; that
      // condition is left for the next call.
      if (err == SSL_ERROR_NONE) return n;
      // After close(), the shutdown makes TLS fail; closedError() is reported instead of that TLS
      // error.
      if (err != SSL_ERROR_WANT_READ) return fail(closed_ ? closedError() : *e);
    } else {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      // recv returning 0 is the peer's orderly close.
      if (n == 0) return fail(closed_ ? closedError() : endOfStream());
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(closed_ ? closedError() : sysError("read", errno));
    }
    // Both paths reach here only when no data is available yet (WANT_READ or EAGAIN).
    if (auto st = waitFor(POLLIN, readDeadline_.load()); !st) return fail(st.error());
  }
}

Status Stream::write(std::span<const uint8_t> data) {
  if (ssl_) {
    if (closed_) return fail(closedError());
    // The deadline is checked once up front; encryption itself never blocks, and the flush is then
    // bounded by the same deadline.
    if (expired(writeDeadline_.load())) return fail(timeoutError());
    if (!data.empty()) {
      // Every record of data is queued whole (the BIO never refuses), then
      // sent in one go.
      std::lock_guard lk(sslMu_);
      ERR_clear_error();
      errno = 0;
      size_t n = 0;
      int ret = SSL_write_ex(ssl_, data.data(), data.size(), &n);
      if (ret != 1) {
        Error e = tlsError("write", ret);
        return fail(closed_ ? closedError() : e);
      }
    }
    // With empty data this still sends anything left queued, for example by an earlier failed
    // flush.
    return flushTls(writeDeadline_.load());
  }
  // Plain TCP sends directly, looping over short sends until every byte is out.
  size_t done = 0;
  while (done < data.size()) {
    if (closed_) return fail(closedError());
    if (expired(writeDeadline_.load())) return fail(timeoutError());
    {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(closed_ ? closedError() : sysError("write", errno));
    }
    if (auto st = waitFor(POLLOUT, writeDeadline_.load()); !st) return fail(st.error());
  }
  return {};
}

Status Stream::close() {
  // Only the first caller does the work; later calls return success at once.
  if (closed_.exchange(true)) return {};
  if (ssl_) {
    // Best effort close notification; the socket is non-blocking, so this
    // never waits on a peer that stopped reading.
    {
      std::lock_guard lk(sslMu_);
      ERR_clear_error();
      // SSL_shutdown writes its close notification into tlsOut_ through bioWrite and sends nothing
      // itself.
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    // Sent only if no writer is sending (it would interleave) and only as
    // far as the socket takes it at once.
    std::unique_lock send(sendMu_, std::try_to_lock);
    if (send.owns_lock()) {
      std::lock_guard lk(sslMu_);
      // Sent only when no partly sent batch remains, so the notification never follows half a
      // record. The result is ignored.
      if (sent_ == sending_.size()) (void)::send(fd_, tlsOut_.data(), tlsOut_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  // Shutting the socket down makes blocked polls and receives in other threads return. A socket
  // that is no longer connected (ENOTCONN) is not an error.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return fail(sysError("close", errno));
  return {};
}

}  // namespace nolvane::wsrelay
