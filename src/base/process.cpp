#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"

extern char** environ;

namespace nolvane {

namespace {

std::vector<char*> cstrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Children start with no blocked signals and default handlers: ours block
// SIGINT/SIGTERM for the signal thread, and a child must not inherit that.
void initSpawnAttributes(posix_spawnattr_t& attr, bool newSession) {
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
}

// The device token never reaches a child: no tool we run needs it, and a
// child's environment is readable by whatever that child runs in turn.
bool keptForChild(std::string_view entry) { return !entry.starts_with("NOLVANE_TOKEN="); }

std::vector<std::string> childEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& e : env)
    if (keptForChild(e)) out.push_back(e);
  return out;
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return sig == SIGKILL ? "signal: killed" : fmt::format("signal: {}", strsignal(sig));
  }
  return "unknown exit";
}

}  // namespace

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

CommandRun runCommand(const Context& ctx, const std::vector<std::string>& argv, const std::string& stdinData,
                      bool discardStderr) {
  CommandRun run;
  if (argv.empty()) {
    run.error = Error("empty command");
    return run;
  }
  int outPipe[2], inPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    run.error = sysError("pipe", errno);
    return run;
  }
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (pipe2(inPipe, O_CLOEXEC) != 0) {
    run.error = sysError("pipe", errno);
    return run;
  }
  UniqueFd inRead(inPipe[0]), inWrite(inPipe[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  if (discardStderr)
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
  posix_spawnattr_t attr;
  initSpawnAttributes(attr, false);
  auto args = cstrings(argv);
  auto envStrings = childEnvironment(currentEnvironment());
  auto env = cstrings(envStrings);
  pid_t pid = -1;
  // Found by the one PATH search, never in the working folder.
  std::string program = argv[0].find('/') != std::string::npos ? argv[0] : lookPath(argv[0]);
  int rc = program.empty() ? ENOENT : posix_spawn(&pid, program.c_str(), &fa, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  outWrite.reset();
  inRead.reset();
  if (rc != 0) {
    run.error = Error(fmt::format("exec: {}: {}", quote(argv[0]), errnoText(rc)), rc == ENOENT ? ErrorKind::NotFound : ErrorKind::Other, rc);
    return run;
  }
  // Small inputs only (tokens, config lines); a pipe buffer holds them.
  if (!stdinData.empty()) (void)writeAll(inWrite.get(), stdinData);
  inWrite.reset();

  bool killed = false;
  const Context afterKill = Context::background();
  char buf[4096];
  for (;;) {
    auto ready = killed ? pollFd(afterKill, outRead.get(), POLLIN, std::chrono::seconds(1))
                        : pollFd(ctx, outRead.get(), POLLIN, std::chrono::hours(1));
    if (!ready && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
      continue;
    }
    if (!ready) break;
    if (*ready != 0) {
      ssize_t n = ::read(outRead.get(), buf, sizeof buf);
      if (n > 0) {
        run.output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EOF
    }
    if (killed) break;  // child gone but a grandchild holds the pipe
  }
  outRead.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) run.error = Error(exitText(status));
  if (killed) {
    if (auto e = ctx.err()) run.error = *e;
  }
  return run;
}

Status runChecked(const Context& ctx, const std::string& what, const std::vector<std::string>& argv) {
  auto run = runCommand(ctx, argv);
  if (!run.error) return {};
  return fail(Error(fmt::format("{}: {} ({})", what, run.error->message(), trimSpace(run.output)), run.error->kind(), run.error->code()));
}

Result<int> spawnDetached(const DetachedSpawn& launch) {
  if (launch.argv.empty()) return failf("empty command");
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return fail(sysError("open /dev/null", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, launch.stdinFd >= 0 ? launch.stdinFd : devnull, 0);
  posix_spawn_file_actions_adddup2(&fa, launch.stdoutFd >= 0 ? launch.stdoutFd : devnull, 1);
  posix_spawn_file_actions_adddup2(&fa, launch.stderrFd >= 0 ? launch.stderrFd : devnull, 2);
  // A detached child outlives us: it must not hold on to any descriptor we
  // had open by chance (a download's socket, a library's own pipes).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  initSpawnAttributes(attr, launch.newSession);
  auto args = cstrings(launch.argv);
  auto envStrings = childEnvironment(launch.env);
  auto env = cstrings(envStrings);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(devnull);
  if (rc != 0) return fail(sysError("start " + launch.argv[0], rc));
  return pid;
}

}  // namespace nolvane
