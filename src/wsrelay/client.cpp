/*
 * Opens a relay connection. dial parses the URL, derives the port, connects over TCP and adds TLS
 * for secure schemes. upgrade then performs the HTTP/1.1 WebSocket handshake, and the token goes
 * out as the first binary message. The BufferedReader returned by upgrade is handed to Conn along
 * with the stream, since it may already hold frame bytes that followed the response headers.
 */
#include "wsrelay/client.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <strings.h>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/format.h"
#include "wsrelay/url.h"

namespace nolvane::wsrelay {

namespace {

// Drops every trailing CR and LF, so "X: y\r\n" becomes "X: y" and a bare "\r\n" becomes empty,
// which marks the end of the headers.
std::string stripLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// Sends the upgrade request and checks the answer; the reader it returns
// keeps whatever arrived after the response headers.
Result<std::unique_ptr<BufferedReader>> upgrade(Stream& s, const Url& u) {
  uint8_t raw[16];
  // 16 random bytes give a 24-character base64 key, from which the expected accept value below is
  // computed.
  if (RAND_bytes(raw, sizeof raw) != 1) return failf("wsrelay: rand: random source failed");
  std::string key = encodeBase64(raw);

  std::string target = u.path.empty() ? "/" : u.path;
  if (u.hasQuery) target += "?" + u.rawQuery;
  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\n"
      "Host: {}\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: {}\r\n"
      "\r\n",
      target, u.host, key, kRelaySubprotocol);

  s.setDeadline(Clock::now() + kUpgradeTimeout);
  if (auto st = s.write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())); !st)
    return wrapErr("wsrelay: write upgrade", st.error());

  // Room for a whole engine batch of frames, read (and decrypted) in one go.
  auto br = std::make_unique<BufferedReader>(s, 256 * 1024);
  auto status = br->readLine();
  if (!status) return wrapErr("wsrelay: read status", status.error());
  if (!hasPrefix(*status, "HTTP/1.1 101 ") && !hasPrefix(*status, "HTTP/1.0 101 "))
    return failf("wsrelay: expected 101, got {}", quote(trimSpace(*status)));

  std::string want = computeAccept(key);
  std::string got;
  for (;;) {
    auto line = br->readLine();
    if (!line) return wrapErr("wsrelay: read headers", line.error());
    std::string text = stripLineEnd(std::move(*line));
    if (text.empty()) break;
    auto colon = text.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trimSpace(std::string_view(text).substr(0, colon));
    // Header names compare case-insensitively. If the header repeats, the last one counts; if it
    // is absent, got stays empty and the check fails.
    if (strcasecmp(name.c_str(), "Sec-WebSocket-Accept") == 0) got = trimSpace(std::string_view(text).substr(colon + 1));
  }
  if (got != want) return failf("wsrelay: bad Sec-WebSocket-Accept: got {} want {}", quote(got), quote(want));
  // Clearing the upgrade deadline keeps it from cutting short later frame reads and writes on the
  // same stream.
  s.setDeadline(Clock::time_point{});
  return br;
}

}  // namespace

std::string computeAccept(std::string_view key) {
  std::string text = std::string(key) + std::string(kAcceptGuid);
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return encodeBase64(digest);
}

Result<std::shared_ptr<Conn>> dial(const Context& ctx, std::string_view url, std::string_view token,
                                   const std::optional<TlsConfig>& tls) {
  auto u = parseUrl(url);
  if (!u) return wrapErr(fmt::format("wsrelay: parse {}", quote(url)), u.error());
  bool secure = u->scheme == "wss" || u->scheme == "https";
  auto hp = splitHostPort(u->host, secure ? "443" : "80");
  if (!hp) return wrapErr(fmt::format("wsrelay: parse {}", quote(url)), hp.error());
  // A host with no colon, or a bracketed IPv6 literal without a port, gets the port appended; any
  // other host already carries its own port.
  std::string address = u->host.find(':') == std::string::npos || u->host.back() == ']'
                            ? fmt::format("{}:{}", u->host, hp->port)
                            : u->host;
  // Prefixing "0" turns an empty port into 0, and more than five digits becomes 70000, so both
  // fail the range check; "443" parses as "0443", which is 443.
  auto port = hp->port.size() <= 5 ? std::stoul("0" + hp->port) : 70000ul;
  if (port == 0 || port > 65535) return failf("wsrelay: parse {}: invalid port {}", quote(url), quote(hp->port));

  Context dctx = ctx.withTimeout(kDialTimeout);
  auto stream = Stream::dialTcp(dctx, hp->host, static_cast<uint16_t>(port));
  if (!stream) return wrapErr(fmt::format("wsrelay: {} dial {}", secure ? "tls" : "tcp", address), stream.error());
  if (secure) {
    TlsConfig cfg = tls.value_or(TlsConfig{});
    // Without a configured server name, TLS uses the URL's host with any port stripped.
    if (cfg.serverName.empty()) cfg.serverName = stripPort(u->host);
    if (auto st = (*stream)->startTls(dctx, cfg); !st)
      return wrapErr(fmt::format("wsrelay: tls dial {}", address), st.error());
  }
  // Ends the dial timeout now that TCP and TLS are up; the upgrade is bounded by its own deadline.
  dctx.cancel();

  auto br = upgrade(**stream, *u);
  if (!br) return fail(br.error());  // the stream closes as it goes out of scope
  // true marks the client side, so every frame this Conn writes is masked.
  auto conn = std::make_shared<Conn>(std::move(*stream), std::move(*br), true);
  if (auto st = conn->writeBinary(std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size())); !st) {
    (void)conn->close();
    return wrapErr("wsrelay: write auth", st.error());
  }
  return conn;
}

}  // namespace nolvane::wsrelay
