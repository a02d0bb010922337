#pragma once
// The byte stream under a relay connection: TCP, or TLS over TCP. One
// reader and any number of writers may use it at once; deadlines bound
// each direction, and close() wakes whoever is blocked.
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "wsrelay/io.h"

namespace nolvane::wsrelay {

// TLS client settings. Certificates are always verified, against the
// system's trusted roots (SSL_CERT_FILE / SSL_CERT_DIR override them the
// usual OpenSSL way) plus caFile.
struct TlsConfig {
  std::string serverName;  // name sent and verified; empty: the URL's host
  std::string caFile;      // extra trusted roots in PEM; empty: none
};

// Once this side closed, reads and writes fail with closedError() (base).
// "i/o timeout", ErrorKind::Deadline: a deadline passed.
Error timeoutError();

class Stream : public ByteReader, public ByteWriter {
 public:
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Result<size_t> read(std::span<uint8_t> buf) override;
  Status write(std::span<const uint8_t> data) override;

  // A default-constructed time point clears the deadline; one in the past
  // makes the next operation fail at once.
  void setReadDeadline(Clock::time_point t) { readDeadline_ = t; }
  void setWriteDeadline(Clock::time_point t) { writeDeadline_ = t; }
  void setDeadline(Clock::time_point t) { readDeadline_ = t; writeDeadline_ = t; }

  // Sends a TLS close notification when there is TLS, then shuts the
  // socket down. Idempotent; blocked reads and writes return closedError().
  Status close();
  const std::string& remoteAddr() const { return remote_; }

  // Opens TCP to host:port, bounded by the context (cancel and deadline).
  static Result<std::unique_ptr<Stream>> dialTcp(const Context& ctx, const std::string& host, uint16_t port);
  // Runs the TLS client handshake over this connection, bounded by ctx.
  Status startTls(const Context& ctx, const TlsConfig& cfg);

 private:
  Stream(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
  // Waits until the socket is ready for events or the deadline passes.
  Status waitFor(short events, Clock::time_point deadline, int cancelFd = -1);
  Error tlsError(const char* what, int ret);
  // Sends the TLS bytes produced so far, in order, bounded by deadline. On a
  // failure what is left stays queued, so the stream stays in step.
  Status flushTls(Clock::time_point deadline, int cancelFd = -1);
  // The TLS object's BIO: reads from the socket, writes into tlsOut_.
  static BIO_METHOD* bioMethod();
  static int bioWrite(BIO* b, const char* data, int len);
  static int bioRead(BIO* b, char* data, int len);

  int fd_;
  std::string remote_;
  SSL_CTX* sslCtx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::mutex sslMu_;  // OpenSSL objects are not safe for concurrent calls
  // TLS output waits here until flushTls sends it: the records of one write
  // leave in one send (fewer syscalls, larger segments).
  std::vector<uint8_t> tlsOut_;  // under sslMu_
  std::mutex sendMu_;            // one sender at a time, in order
  std::vector<uint8_t> sending_;  // under sendMu_: taken from tlsOut_, not yet sent
  size_t sent_ = 0;               // under sendMu_: bytes of sending_ already sent
  std::atomic<bool> closed_{false};
  std::atomic<Clock::time_point> readDeadline_{}, writeDeadline_{};
};

}  // namespace nolvane::wsrelay
