// nolvane-wg <iface>: our WireGuard engine on a TUN interface, in the
// foreground, configured through its socket with the standard wg tool.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "wg/device/device.h"
#include "wg/noise/messages.h"
#include "wg/tun/tun.h"
#include "wg/uapi/uapi_socket.h"
#include "wg/conn/udp_bind.h"

using namespace nolvane::wg;

// Reads the interface name and two environment variables, creates the TUN, builds the device with
// a UDP bind, starts the UAPI socket, brings the device up and then blocks in device.wait() until
// something closes the device. Exit status is 2 for a bad command line, 1 for a failed start and 0
// after a normal shutdown.
int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr,
                 "usage: nolvane-wg <interface>\n(LOG_LEVEL=verbose|error|silent sets the log level; CRYPTO_WORKERS=n "
                 "the number of crypto worker threads, default one per core beyond two)\n");
    return 2;
  }
  std::string iface = argv[1];
  LogLevel level = LogLevel::Error;
  if (const char* l = std::getenv("LOG_LEVEL")) {
    // "debug" counts as verbose; any other unknown value leaves the Error level in place.
    if (std::strcmp(l, "verbose") == 0 || std::strcmp(l, "debug") == 0) level = LogLevel::Verbose;
    if (std::strcmp(l, "silent") == 0) level = LogLevel::Silent;
  }
  Logger log(level, "nolvane-wg: ");
  DeviceOptions options;
  if (const char* w = std::getenv("CRYPTO_WORKERS")) {
    char* end = nullptr;
    long n = std::strtol(w, &end, 10);
    // The whole string must be a decimal number from 0 to 1000, so "4x", "" and "-1" all stop the
    // program.
    if (end == w || *end != '\0' || n < 0 || n > 1000) {
      std::fprintf(stderr, "nolvane-wg: CRYPTO_WORKERS must be a count of threads, not \"%s\"\n", w);
      return 2;
    }
    options.cryptoWorkers = static_cast<int>(n);
  }

  // Signals are taken by sigwait on this thread only.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  // Blocked before any other thread exists, so threads started later inherit the mask and SIGTERM
  // or SIGINT stays pending for the sigwait below instead of killing the process.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // A write to a closed socket then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto tun = createTun(iface, kDefaultMtu);
  if (!tun) {
    std::fprintf(stderr, "nolvane-wg: create tun %s: %s\n", iface.c_str(), tun.error().message().c_str());
    return 1;
  }
  auto realName = (*tun)->name();
  // The kernel may pick a name different from the one asked for; the UAPI socket is named after
  // the real one when it is known.
  std::string name = realName ? *realName : iface;
  Device device(std::move(*tun), makeUdpBind(), log, options);
  auto uapi = UapiServer::start(name, device, log);
  if (!uapi) {
    std::fprintf(stderr, "nolvane-wg: %s\n", uapi.error().message().c_str());
    device.close();
    return 1;
  }
  if (auto r = device.up(); !r) {
    std::fprintf(stderr, "nolvane-wg: device up: %s\n", r.error().message().c_str());
    return 1;
  }
  log.verbosef("Device {} started", name);
  // A signal closes the device; so does the interface vanishing.
  std::thread([&device, &log, sigs] {
    int sig = 0;
    sigwait(&sigs, &sig);
    log.verbosef("Shutting down on signal {}", sig);
    device.close();
  }).detach();
  // close() runs again below after the signal thread may already have called it.
  device.wait();
  (*uapi)->close();
  device.close();
  return 0;
}
