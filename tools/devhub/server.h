#pragma once
// The development hub's HTTP/HTTPS listener: a route table and upgrade hooks.
//
// Each accepted connection gets its own thread and is served synchronously,
// so a handler may block (fault delays, a WebSocket session) without holding
// up anyone else.
//
// Adding a feature: put it in its own file with a registration function and
// call that function once from main.cpp.
//
//   void registerReleases(Server& server, const std::string& dir) {
//     server.route("GET", "/download/manifest.json", [dir](const Request& req, const Peer&) {
//       return textResponse(req, 200, "application/json", ...);
//     });
//     server.routePrefix("GET", "/downloads/", handler);   // handler sees the full target
//   }
//
// WebSocket upgrades (GET with "Upgrade: websocket") on a path go to the
// upgrade handler registered for it, on the plain and the TLS listener alike.
// The handler receives the request and takes over the connection's stream;
// it runs on the connection's thread and the connection ends when it returns:
//
//   server.onUpgrade("/relay", [](Request req, Stream stream, Peer peer) {
//     std::visit([&](auto& s) {
//       boost::beast::websocket::stream<std::decay_t<decltype(s)>> ws(std::move(s));
//       ws.set_option(...);   // e.g. decorator choosing "nolvane-relay-v1"
//       ws.accept(req);
//       ...
//     }, stream);
//   });
//
// A request whose path has no route gets 404; a known path with another
// method gets 405. Paths are matched without the query string.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/error.h"

namespace nolvane::devhub {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using PlainStream = tcp::socket;
using TlsStream = boost::beast::ssl_stream<tcp::socket>;
using Stream = std::variant<PlainStream, TlsStream>;

struct Peer {
  tcp::endpoint remote;
  bool tls = false;
  bool isLoopback() const { return remote.address().is_loopback(); }
};

using Handler = std::function<Response(const Request&, const Peer&)>;
using UpgradeHandler = std::function<void(Request req, Stream stream, Peer peer)>;

// A response with the request's HTTP version and keep-alive, and the body set.
Response textResponse(const Request& req, int status, const std::string& contentType, std::string body);
// The request target without its query string.
std::string requestPath(const Request& req);

class Server {
 public:
  Server();
  ~Server();

  void route(const std::string& method, const std::string& path, Handler handler);
  // Matches every path that starts with prefix; exact routes win.
  void routePrefix(const std::string& method, const std::string& prefix, Handler handler);
  void onUpgrade(const std::string& path, UpgradeHandler handler);

  // Binds "host:port" (port 0 picks a free one) and returns the bound port.
  Result<int> listen(const std::string& hostPort);
  Result<int> listenTls(const std::string& hostPort, const std::string& certFile,
                        const std::string& keyFile);

  // Serves every listener until the process ends.
  void run();

 private:
  struct Listener;
  struct Route {
    std::string method;
    Handler handler;
  };
  void serve(std::shared_ptr<Listener> listener, tcp::socket socket);
  template <class S>
  void serveStream(S& stream, const Peer& peer, Stream* owner);
  Response dispatch(const Request& req, const Peer& peer) const;

  boost::asio::io_context io_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::map<std::string, std::vector<Route>> exact_;
  std::vector<std::pair<std::string, Route>> prefixes_;
  std::map<std::string, UpgradeHandler> upgrades_;
};

}  // namespace nolvane::devhub
