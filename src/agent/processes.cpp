/*
 * Keeps the agent's processes in order: it launches the detached daemon and finds other running
 * agents through the /proc scan, then stops them. The daemon is this program again, started with
 * the token stripped from its arguments and environment and with its output appended to the log
 * file. Finding and signalling always rescan /proc by process name, and each signal goes through
 * signalFound. As a result, only the process that was seen receives it. Stopping goes from SIGTERM
 * to SIGKILL after a bounded wait.
 */
#include "agent/processes.h"

#include "agent/logs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "agent/proc_scan.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/logger.h"
#include "base/process.h"

namespace nolvane::agent {

using namespace std::chrono_literals;

namespace {

std::string pidList(const std::vector<int>& pids) {
  std::vector<std::string> texts;
  for (int p : pids) texts.push_back(std::to_string(p));
  return listText(texts);
}

// /proc/self/cmdline holds NUL-terminated arguments: "prog\0-v\0" splits into "prog" and "-v". The
// final NUL sets start to the size, which ends the loop without an extra empty argument.
std::vector<std::string> ownArguments() {
  std::vector<std::string> args;
  auto raw = readFile("/proc/self/cmdline");
  if (!raw) return args;
  size_t start = 0;
  while (start < raw->size()) {
    size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    args.emplace_back(raw->substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

}  // namespace

Result<std::string> ownProgramPath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error("read /proc/self/exe: " + ec.message()));
  return path.string();
}

std::vector<std::string> daemonArguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // "--" and everything after it are copied unchanged, token-looking words included, since
      // they are no longer flags.
      out.insert(out.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    if (a == "-token" || a == "--token") {
      // A bare token flag at the very end pushes i past the last argument, and the loop simply
      // ends.
      ++i;  // the value is the next argument
      continue;
    }
    // ["--token", "abc", "-v", "--token=x"] becomes ["-v"].
    if (hasPrefix(a, "-token=") || hasPrefix(a, "--token=")) continue;
    out.push_back(a);
  }
  return out;
}

Result<int> startDaemonProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::string& logPath) {
  auto opened = openLogForAppend(logPath);
  if (!opened) return wrapErr("open log", opened.error());
  int logFd = *opened;

  DetachedSpawn launch;
  launch.argv.push_back(program);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  // The marker must be the only entry of its name (lookups take the first),
  // and the daemon never reads a token, so it does not inherit one.
  for (auto& e : currentEnvironment())
    if (!hasPrefix(e, "NOLVANE_DAEMONIZED=") && !hasPrefix(e, "NOLVANE_TOKEN=")) launch.env.push_back(e);
  // Exactly "1" is what runStart tests for to take the daemon path.
  launch.env.push_back("NOLVANE_DAEMONIZED=1");
  launch.stdoutFd = logFd;
  launch.stderrFd = logFd;
  launch.newSession = true;
  // The parent's descriptor is closed whether or not the spawn succeeded, so the log file is never
  // left open in this process.
  auto pid = spawnDetached(launch);
  ::close(logFd);
  return pid;
}

Status spawnDaemonChild() {
  // The program's own file, not argv[0] through the search path and not
  // /proc/self/exe itself: the latter would name the daemon "exe", and
  // agents find each other by process name.
  auto program = ownProgramPath();
  if (!program) return fail(program.error());
  auto pid = startDaemonProcess(*program, daemonArguments(ownArguments()), kLogFilePath);
  if (!pid) return fail(pid.error());
  tell("nolvane: detached as pid {}\n", *pid);
  return {};
}

std::vector<int> otherNolvanePids() {
  std::vector<int> pids;
  // Only pids are kept; the start times are dropped, so callers must rescan before signalling.
  for (const auto& p : findRootProcesses("/proc", kAgentProcessName)) pids.push_back(p.pid);
  return pids;
}

std::vector<int> stopOtherNolvane() {
  std::vector<int> signalled;
  for (const auto& p : findRootProcesses("/proc", kAgentProcessName))
    if (signalFound(p, SIGTERM)) signalled.push_back(p.pid);
  return signalled;
}

void signalAndAwaitOtherNolvane() {
  auto pids = otherNolvanePids();
  if (pids.empty()) return;
  logf("signalAndAwaitOtherNolvane: SIGTERM to pid(s) {}", pidList(pids));
  stopOtherNolvane();
  // Polls every 150 ms for up to 3 s. The first scan that finds no agent returns early.
  auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline) {
    if (otherNolvanePids().empty()) return;
    std::this_thread::sleep_for(150ms);
  }
  auto left = otherNolvanePids();
  if (left.empty()) return;
  logf("signalAndAwaitOtherNolvane: pid(s) {} survived SIGTERM, escalating to SIGKILL", pidList(left));
  // A fresh scan supplies current start times for SIGKILL; the 500 ms pause gives the kernel time
  // to reap, and nothing checks the outcome afterwards.
  for (const auto& p : findRootProcesses("/proc", kAgentProcessName)) signalFound(p, SIGKILL);
  std::this_thread::sleep_for(500ms);
}

}  // namespace nolvane::agent
