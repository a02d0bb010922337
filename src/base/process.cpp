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

namespace {

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A started child: our ends of its standard input and combined output.
struct Child {
  pid_t pid = -1;
  UniqueFd input;
  UniqueFd output;
};

Result<Child> startChild(const std::vector<std::string>& argv, bool discardStderr) {
  if (argv.empty()) return fail(Error("empty command"));
  auto out = makePipe();
  if (!out) return fail(out.error());
  auto in = makePipe();
  if (!in) return fail(in.error());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in->read.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out->write.get(), 1);
  if (discardStderr)
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&fa, out->write.get(), 2);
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
  if (rc != 0)
    return fail(Error(fmt::format("exec: {}: {}", quote(argv[0]), errnoText(rc)),
                      rc == ENOENT ? ErrorKind::NotFound : ErrorKind::Other, rc));
  // The child's ends close here, so its exit is our end of file.
  return Child{pid, std::move(in->write), std::move(out->read)};
}

// Small inputs only (tokens, config lines); a pipe buffer holds them.
// Closing the pipe is the child's end of input.
void feedInput(UniqueFd input, const std::string& data) {
  if (!data.empty()) (void)writeAll(input.get(), data);
}

// Reads the output until end of file. When ctx ends the child is killed,
// and the read goes on for at most a second more: a grandchild may hold
// the pipe open. Returns whether the child was killed.
bool collectOutput(const Context& ctx, const Child& child, std::string& output) {
  bool killed = false;
  const Context afterKill = Context::background();
  char buf[4096];
  for (;;) {
    auto ready = killed ? pollFd(afterKill, child.output.get(), POLLIN, std::chrono::seconds(1))
                        : pollFd(ctx, child.output.get(), POLLIN, std::chrono::hours(1));
    if (!ready && !killed) {
      ::kill(child.pid, SIGKILL);
      killed = true;
      continue;
    }
    if (!ready) break;
    if (*ready != 0) {
      ssize_t n = ::read(child.output.get(), buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EOF
    }
    if (killed) break;  // child gone but a grandchild holds the pipe
  }
  return killed;
}

// Reaps the child. A kill reports why ctx ended rather than the signal.
std::optional<Error> waitForExit(const Context& ctx, pid_t pid, bool killed) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::optional<Error> err;
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) err = Error(exitText(status));
  if (killed) {
    if (auto e = ctx.err()) err = *e;
  }
  return err;
}

}  // namespace

CommandRun runCommand(const Context& ctx, const std::vector<std::string>& argv, const std::string& stdinData,
                      bool discardStderr) {
  CommandRun run;
  auto child = startChild(argv, discardStderr);
  if (!child) {
    run.error = child.error();
    return run;
  }
  feedInput(std::move(child->input), stdinData);
  bool killed = collectOutput(ctx, *child, run.output);
  child->output.reset();
  run.error = waitForExit(ctx, child->pid, killed);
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
