#pragma once
// The real development hub, started on loopback for a test or benchmark and
// stopped with it. Its HTTPS listener uses a throw-away CA in the hub's
// directory (caFile()); a client trusts it by pointing SSL_CERT_FILE at it.
#include <curl/curl.h>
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

namespace nolvane::testing {

class DevHub {
 public:
  explicit DevHub(const std::vector<std::string>& extraArgs = {}) {
    char tmpl[] = "/tmp/nolvane-devhub-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::vector<std::string> argv = {NOLVANE_DEVHUB_BINARY, "--dir=" + dir_, "--listen=127.0.0.1:0",
                                     "--tls-listen=127.0.0.1:0"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    int log = ::open((dir_ + "/hub.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto pid = spawnDetached({argv, currentEnvironment(), -1, log, log, false});
    ::close(log);
    if (!pid) throw std::runtime_error("start devhub: " + pid.error().message());
    pid_ = *pid;
    // Bounded wait for the hub to bind its listeners (it makes its CA first).
    for (int i = 0; i < 300; ++i) {
      if (auto text = readFile(dir_ + "/ready.json")) {
        Json ready = Json::parse(*text, nullptr, false);
        if (ready.is_object()) {
          httpPort_ = ready.value("http", 0);
          httpsPort_ = ready.value("https", 0);
          return;
        }
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto logText = readFile(dir_ + "/hub.log");
    throw std::runtime_error("devhub did not become ready: " + logText.value_or(""));
  }

  ~DevHub() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  DevHub(const DevHub&) = delete;
  DevHub& operator=(const DevHub&) = delete;

  std::string httpUrl() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }
  std::string httpsUrl() const { return "https://localhost:" + std::to_string(httpsPort_); }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  const std::string& dir() const { return dir_; }

  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }

  // A control call (POST with a JSON body, or GET without one); the answer's
  // body. Anything but a 200 throws, failing the test that made the call.
  Json control(const std::string& path, const std::string& postBody = {}) const {
    CURL* c = curl_easy_init();
    std::string url = httpUrl() + path, out;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (!postBody.empty()) curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, postBody.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* o) {
      static_cast<std::string*>(o)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) throw std::runtime_error("control " + path + ": " + curl_easy_strerror(rc));
    if (status != 200) throw std::runtime_error("control " + path + ": HTTP " + std::to_string(status) + ": " + out);
    return Json::parse(out, nullptr, false);
  }
  void setFaults(const Json& faults) const { control("/_control/faults", faults.dump()); }
  void addToken(const std::string& token) const { control("/_control/tokens", Json{{"token", token}}.dump()); }

 private:
  std::string dir_;
  int pid_ = -1;
  int httpPort_ = 0;
  int httpsPort_ = 0;
};

}  // namespace nolvane::testing
