/*
 * Each listener gets one accept thread, each accepted connection gets its own detached thread, and
 * that thread reads HTTP requests in a loop. A request goes to the upgrade handler for its path,
 * which takes the connection's stream, or else through dispatch: first the exact route table, then
 * the prefix list. Dispatch then matches on the method. The route and upgrade tables have no lock,
 * so registration belongs before run(). run() starts acceptors only for the listeners bound by
 * then.
 */
#include "server.h"

#include <thread>

#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "base/format.h"

namespace nolvane::devhub {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;

// Requests above this are refused; the hub's own routes take small bodies.
constexpr size_t kBodyLimit = 1 << 20;

// A null tls marks a plain listener, and serve() chooses the stream type from it. The shared_ptr
// keeps the listener alive while connection threads use it.
struct Server::Listener {
  tcp::acceptor acceptor;
  std::unique_ptr<ssl::context> tls;
  explicit Listener(boost::asio::io_context& io) : acceptor(io) {}
};

Response textResponse(const Request& req, int status, const std::string& contentType, std::string body) {
  Response res{static_cast<http::status>(status), req.version()};
  res.set(http::field::server, "nolvane-devhub");
  res.set(http::field::content_type, contentType);
  // Keep-alive follows the request, which tells serveStream whether to read another request.
  // prepare_payload sets Content-Length, which a handler's later res.chunked(true) replaces.
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::string requestPath(const Request& req) {
  std::string target(req.target());
  // "/downloads/a.bin?v=2" gives "/downloads/a.bin"; with no '?', find returns npos and the whole
  // target is kept.
  return target.substr(0, target.find('?'));
}

Server::Server() = default;
Server::~Server() = default;

void Server::route(const std::string& method, const std::string& path, Handler handler) {
  // One path may hold several methods; dispatch tries them in registration order.
  exact_[path].push_back(Route{method, std::move(handler)});
}

void Server::routePrefix(const std::string& method, const std::string& prefix, Handler handler) {
  prefixes_.emplace_back(prefix, Route{method, std::move(handler)});
}

void Server::onUpgrade(const std::string& path, UpgradeHandler handler) {
  upgrades_[path] = std::move(handler);
}

namespace {

Result<tcp::endpoint> parseHostPort(const std::string& hostPort) {
  // rfind splits at the last colon, so "[::1]:8080" gives host "[::1]", unbracketed below. An
  // empty host, as in ":0", binds 0.0.0.0.
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return failf("listen address {} has no port", quote(hostPort));
  std::string host = hostPort.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return failf("listen address {}: {}", quote(hostPort), ec.message());
  int port = 0;
  try {
    port = std::stoi(hostPort.substr(colon + 1));
  } catch (...) {
    // A non-numeric port makes stoi throw; -1 sends it to the range check's error.
    port = -1;
  }
  if (port < 0 || port > 65535) return failf("listen address {}: bad port", quote(hostPort));
  return tcp::endpoint(addr, static_cast<unsigned short>(port));
}

}  // namespace

Result<int> Server::listen(const std::string& hostPort) {
  auto ep = parseHostPort(hostPort);
  if (!ep) return fail(ep.error());
  auto l = std::make_shared<Listener>(io_);
  boost::system::error_code ec;
  l->acceptor.open(ep->protocol(), ec);
  if (!ec) l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) l->acceptor.bind(*ep, ec);
  if (!ec) l->acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return failf("listen {}: {}", hostPort, ec.message());
  // With port 0 the system chooses a port, and local_endpoint reports it.
  int port = l->acceptor.local_endpoint().port();
  listeners_.push_back(std::move(l));
  return port;
}

Result<int> Server::listenTls(const std::string& hostPort, const std::string& certFile,
                              const std::string& keyFile) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (!ec) tls->use_certificate_chain_file(certFile, ec);
  if (!ec) tls->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return failf("tls {}: {}", hostPort, ec.message());
  // Room for many records per read once a relay session reads ahead.
  SSL_CTX_set_default_read_buffer_len(tls->native_handle(), 256 * 1024);
  // listen() appends the new listener, so back() is that one, and TLS is attached only after a
  // successful bind.
  auto port = listen(hostPort);
  if (!port) return port;
  listeners_.back()->tls = std::move(tls);
  return port;
}

void Server::run() {
  std::vector<std::thread> acceptors;
  for (auto& l : listeners_) {
    acceptors.emplace_back([this, l] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        // Only operation_aborted ends this thread; other accept errors just retry.
        l->acceptor.accept(socket, ec);
        if (ec) {
          if (ec == boost::asio::error::operation_aborted) return;
          continue;
        }
        // Detached, so a handler that blocks holds up only its own connection.
        std::thread(&Server::serve, this, l, std::move(socket)).detach();
      }
    });
  }
  for (auto& t : acceptors) t.join();
}

void Server::serve(std::shared_ptr<Listener> listener, tcp::socket socket) {
  boost::system::error_code ec;
  Peer peer{socket.remote_endpoint(ec), listener->tls != nullptr};
  // A socket whose remote endpoint cannot be read is dropped without an answer.
  if (ec) return;
  socket.set_option(tcp::no_delay(true), ec);
  if (!listener->tls) {
    Stream stream{std::in_place_type<PlainStream>, std::move(socket)};
    // The owning variant is passed by pointer so an upgrade handler can move the stream out;
    // serveStream returns right after that.
    serveStream(std::get<PlainStream>(stream), peer, &stream);
    return;
  }
  Stream stream{std::in_place_type<TlsStream>, std::move(socket), *listener->tls};
  auto& tls = std::get<TlsStream>(stream);
  tls.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  serveStream(tls, peer, &stream);
}

template <class S>
void Server::serveStream(S& stream, const Peer& peer, Stream* owner) {
  beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser per request, but the buffer persists, so bytes read past one request begin
    // the next.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;  // closed, or a request we cannot read: drop the connection
    Request req = parser.release();

    // An upgrade on a path without a hook is answered as an ordinary request.
    if (beast::websocket::is_upgrade(req)) {
      if (auto it = upgrades_.find(requestPath(req)); it != upgrades_.end()) {
        it->second(std::move(req), std::move(*owner), peer);
        return;
      }
    }
    Response res = dispatch(req, peer);
    http::write(stream, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

Response Server::dispatch(const Request& req, const Peer& peer) const {
  std::string path = requestPath(req);
  const std::vector<Route>* routes = nullptr;
  if (auto it = exact_.find(path); it != exact_.end()) routes = &it->second;
  std::vector<Route> matched;
  // Prefix routes are consulted only when no exact path matches; every matching prefix is
  // collected in registration order.
  if (!routes) {
    for (const auto& [prefix, r] : prefixes_)
      if (path.starts_with(prefix)) matched.push_back(r);
    if (!matched.empty()) routes = &matched;
  }
  if (!routes) return textResponse(req, 404, "text/plain", "not found\n");
  for (const auto& r : *routes)
    if (r.method == std::string(req.method_string())) return r.handler(req, peer);
  return textResponse(req, 405, "text/plain", "method not allowed\n");
}

}  // namespace nolvane::devhub
