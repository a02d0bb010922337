/*
 * Starts the development hub binary as a child process in a new temporary directory, with HTTP and
 * TLS listeners on loopback ports chosen by the kernel. It waits until the hub's ready.json gives
 * those ports, then offers them, the CA path and a small HTTP control client. The destructor stops
 * the child, first with SIGTERM and then with SIGKILL, and deletes the directory. Copying is
 * disabled because each instance owns one process and one directory.
 */
#pragma once
// The real development hub on loopback for the relay tests and the relay
// benchmark, stopped with them. Its TLS listener uses a throw-away CA in the hub's directory
// (caFile()).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "wsrelay/stream.h"

namespace nolvane::wsrelay::testing {

class RelayHub {
 public:
  explicit RelayHub(const std::vector<std::string>& extraArgs) {
    char tmpl[] = "/tmp/nolvane-wsrelay-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::vector<std::string> argv = {NOLVANE_DEVHUB_BINARY, "--dir=" + dir_, "--listen=127.0.0.1:0",
                                     "--tls-listen=127.0.0.1:0"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    // The hub's stdout and stderr both go to hub.log, which the readiness error below quotes.
    int log = ::open((dir_ + "/hub.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto pid = spawnDetached({argv, currentEnvironment(), -1, log, log, false});
    ::close(log);
    if (!pid) throw std::runtime_error("start devhub: " + pid.error().message());
    pid_ = *pid;
    // Bounded wait for the listeners (the hub makes its CA first).
    for (int i = 0; i < 300; ++i) {
      if (auto text = readFile(dir_ + "/ready.json")) {
        Json ready = Json::parse(*text, nullptr, false);
        // Parsing without exceptions means a half-written or missing file is not an object, so the
        // loop tries again.
        if (ready.is_object()) {
          // A missing key leaves the port at 0.
          http_ = ready.value("http", 0);
          https_ = ready.value("https", 0);
          return;
        }
      }
      int status = 0;
      // The child has already exited and been reaped. Setting pid_ to -1 stops the destructor from
      // signalling that pid, and the log is thrown.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("devhub did not become ready: " + readFile(dir_ + "/hub.log").value_or(""));
  }

  ~RelayHub() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      // Gives the hub about 5 seconds to exit after SIGTERM.
      for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The hub is still running, so it is killed and then reaped with a blocking wait.
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(dir_, ec);
  }
  RelayHub(const RelayHub&) = delete;
  RelayHub& operator=(const RelayHub&) = delete;

  int httpPort() const { return http_; }
  int httpsPort() const { return https_; }
  std::string caFile() const { return dir_ + "/ca.pem"; }

  // GET (empty body) or POST of a JSON body to a control path; the answer's
  // JSON body. HTTP/1.1 with "Connection: close", so the answer ends the stream.
  Json control(const std::string& path, const std::string& body = {}) const {
    auto s = Stream::dialTcp(Context::background().withTimeout(std::chrono::seconds(5)), "127.0.0.1",
                             static_cast<uint16_t>(http_));
    if (!s) throw std::runtime_error("control: " + s.error().message());
    (*s)->setDeadline(Clock::now() + std::chrono::seconds(10));
    std::string req = (body.empty() ? "GET " : "POST ") + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!(*s)->write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())))
      throw std::runtime_error("control: write failed");
    std::string resp;
    uint8_t buf[4096];
    while (auto n = (*s)->read(buf)) resp.append(reinterpret_cast<char*>(buf), *n);
    // Any status other than 200 throws, with the whole raw response in the message.
    if (resp.rfind("HTTP/1.1 200 ", 0) != 0) throw std::runtime_error("control " + path + ": " + resp);
    auto split = resp.find("\r\n\r\n");
    // With no blank line the body is parsed as empty, which gives a non-object result.
    return Json::parse(split == std::string::npos ? "" : resp.substr(split + 4), nullptr, false);
  }

 private:
  std::string dir_;
  int pid_ = -1;
  int http_ = 0, https_ = 0;
};

}  // namespace nolvane::wsrelay::testing
