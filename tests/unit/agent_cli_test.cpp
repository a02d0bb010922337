// The command line: help and version, subcommands, flags, token, exit statuses.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/cli.h"
#include "agent/version.h"
#include "base/fs.h"
#include "base/logger.h"
#include "base/process.h"
#include "build_settings.h"

namespace nolvane::agent {
namespace {

using Args = std::vector<std::string>;

// What one agent run produced: its exit status and everything it wrote to stdout and stderr.
struct RunResult {
  // Stays -1 when the spawn failed or the process ended on a signal, including the SIGKILL sent
  // after the timeout.
  int status = -1;
  std::string out, err;
};

// Runs the real agent binary with its standard streams on files.
RunResult runAgent(const Args& args) {
  // mkdtemp fills in the XXXXXX in place, so tmpl must be a writable array; each run gets its own
  // directory for its two output files.
  char tmpl[] = "/tmp/nolvane-cli-test-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  int out = ::open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int err = ::open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  Args argv = {NOLVANE_AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // NOLVANE_TOKEN is dropped from the inherited environment, so a token set in the shell or by
  // another test cannot change what the agent does.
  std::vector<std::string> env;
  for (auto& e : currentEnvironment())
    if (!e.starts_with("NOLVANE_TOKEN=")) env.push_back(e);
  // The stdin slot is -1 and out/err are the two files; the parent closes its descriptors whether
  // or not the spawn succeeded.
  auto pid = spawnDetached({argv, env, -1, out, err, false});
  ::close(out);
  ::close(err);
  RunResult r;
  if (pid) {
    int status = 0;
    // Polls every 100 ms for at most 300 rounds, about 30 seconds, before giving up on the child.
    for (int i = 0; i < 300 && ::waitpid(*pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A child still running after the bound is killed and reaped with a blocking wait, so no
    // zombie is left and status is filled in.
    if (::waitpid(*pid, &status, WNOHANG) == 0) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
    }
    // Only a normal exit counts; a signal death, such as the kill above, leaves -1 so the status
    // check fails.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  r.out = readFile(dir + "/out").value_or("");
  r.err = readFile(dir + "/err").value_or("");
  // Removes the directory and both files; with no error_code passed, a failure here throws.
  std::filesystem::remove_all(dir);
  return r;
}

// Counts line breaks, so text that ends in a newline has as many lines as breaks.
int lineCount(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// The whole text, so that a changed line anywhere in it is seen.
TEST(Cli, HelpTextIsTheAgreedText) {
  // The custom raw-string delimiter lets the text hold parentheses, quotes and backticks as they
  // are.
  const std::string want = R"help(nolvane — public IPv6 for any device (per-device agent)

usage:
  nolvane [subcommand] [flags]

subcommands:
  start       bring up the tunnel (default if no subcommand given)
  stop        bring down the tunnel and terminate any running agent
  status      show current tunnel state
  logs        print the agent's log file (use --follow to tail)
  update      download the latest binary and replace this one
  uninstall   stop the agent and remove binary, config, and logs

examples:
  nolvane --token=<TOKEN>           # first run: bootstrap + start in background
  NOLVANE_TOKEN=<TOKEN> nolvane     # same, but token isn't visible via `ps`
  echo <TOKEN> | nolvane --token=-  # same, from stdin
  nolvane start                     # subsequent runs: reuse saved token
  nolvane start --foreground        # stay attached to terminal (debug/systemd)
  nolvane status                    # show tunnel + handshake state
  nolvane logs                      # last 200 lines of /var/log/nolvane.log
  nolvane logs --follow             # tail -f the log live
  nolvane update                    # download + replace this binary
  nolvane update --insecure         # skip manifest-signature check (SHA only)
  nolvane stop                      # tear down the tunnel

options:
  -h, --help                        print this help and exit
  -v, --version                     print version and exit
)help";
  std::string help = usageText();
  EXPECT_EQ(help, want);
  // A second check on the size: the text has 29 line breaks, the last one after the version
  // option.
  EXPECT_EQ(lineCount(help), 29);
  // The service subcommand has no Linux form, so help never offers it.
  EXPECT_EQ(help.find("service"), std::string::npos);
}

// Whichever of help or version comes first in the arguments decides the output, even after an
// unknown flag or where it could be the value of --token or --lines; either way it goes to stdout
// with status 0.
TEST(Cli, HelpAndVersionWinWhereverTheyAppear) {
  const std::string version = versionLine();
  struct Case {
    Args args;
    bool help;
  } cases[] = {
      {{"-h"}, true},          {{"--help"}, true},           {{"help"}, true},
      {{"start", "-h"}, true}, {{"--token", "help"}, true},  {{"--bogus", "help"}, true},
      {{"version"}, false},    {{"-v"}, false},              {{"--version"}, false},
      {{"logs", "version"}, false}, {{"--lines", "-v", "-h"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = runAgent(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.help ? usageText() : version);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(version.starts_with("nolvane "));
  // The version line ends with the OS and the build architecture taken from the build settings.
  EXPECT_TRUE(version.ends_with(fmt::format(" · linux/{}\n", build::kArch)));
#if defined(__x86_64__)
  // On these two architectures kArch must use the amd64/arm64 spelling; other targets skip the
  // check.
  EXPECT_STREQ(build::kArch, "amd64");
#elif defined(__aarch64__)
  EXPECT_STREQ(build::kArch, "arm64");
#endif
}

TEST(Cli, MalformedCommandLinesExit2WithUsageOnStderr) {
  // The flag list follows the usage under a flags: header; only the text up to and including that
  // header is compared.
  const std::string usage = usageText() + "flags:\n";
  struct Case {
    Args args;
    std::string complaint;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus\n"},
      {{"status", "--lines"}, "flag needs an argument: -lines\n"},
      {{"logs", "--lines=many"}, "invalid value \"many\" for flag -lines: parse error\n"},
      {{"--json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = runAgent(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.complaint + usage)) << r.err;
  }
}

// A single-dash -help prints usage and the flag list to stderr, unlike -h, yet still exits 0.
TEST(Cli, OneDashHelpPrintsTheFlagListAndExits0) {
  RunResult r = runAgent({"-help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.err.starts_with(usageText() + "flags:\n")) << r.err;
  // Skips the usage text and the seven bytes of the flags header, so flags starts at the first
  // flag line.
  std::string flags = r.err.substr(usageText().size() + 7);
  // Alphabetical, each with its help text and non-empty default.
  const char* order[] = {"-background", "-conf-dir string", "-follow", "-force-rebind", "-foreground",
                         "-insecure", "-interface string", "-json", "-lines int", "-server string",
                         "-token string", "-transport string"};
  // Each search starts where the previous flag was found, so a flag printed before its predecessor
  // is not found and the order is checked.
  size_t at = 0;
  for (const char* f : order) {
    // A flag line is two spaces, the flag with its value type if any, then a line break; its help
    // text is on the next line.
    size_t pos = flags.find(std::string("  ") + f + "\n", at);
    ASSERT_NE(pos, std::string::npos) << f;
    at = pos;
  }
  // The token help is followed directly by a line break, so it must show no default.
  for (const char* text : {"directory for the agent state files (default \"/etc/nolvane\")",
                           "transport for the tunnel: auto | udp | tcp (default \"auto\")",
                           "(logs only) (default 200)", "this flag is a no-op (default true)",
                           "device token (use NOLVANE_TOKEN env or --token=- for stdin to avoid leaking via ps)\n"})
    EXPECT_NE(flags.find(text), std::string::npos) << text;
}

// The service subcommand fails with status 1: nothing on stdout and a single time-stamped log line
// on stderr.
TEST(Cli, ServiceFailsWithTheLinuxAdvice) {
  RunResult r = runAgent({"service", "install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // A log line: time stamp, then the message.
  EXPECT_TRUE(r.err.ends_with(
      " nolvane service: `nolvane service` is Windows-only — on Linux use systemd (the daemonized agent is "
      "already managed by your init system), on macOS use launchd\n"))
      << r.err;
  // Only the stamp's shape is checked, since its value changes: the fifth character is a slash.
  EXPECT_EQ(r.err.substr(4, 1), "/");
  EXPECT_EQ(lineCount(r.err), 1);
}

// Only a known word in first place is taken as the subcommand and removed from the arguments; a
// known word after a flag, or an unknown word, gives start with all arguments intact.
TEST(Cli, ParseSubcommand) {
  struct Case {
    Args args;
    std::string word;
    Args rest;
  } cases[] = {
      {{}, "start", {}},
      {{"--json", "status"}, "start", {"--json", "status"}},
      {{"status", "--json"}, "status", {"--json"}},
      {{"bogus", "--token=X"}, "start", {"bogus", "--token=X"}},
      {{"uninstall"}, "uninstall", {}},
      {{"service", "install", "x"}, "service", {"install", "x"}},
  };
  for (const auto& c : cases) {
    Subcommand s = parseSubcommand(c.args);
    EXPECT_EQ(s.word, c.word) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.args, c.rest) << ::testing::PrintToString(c.args);
  }
}

// Flags take one or two dashes and values after = or as the next argument; parsing stops at the
// first positional argument or after --, and the rest stays positional.
TEST(Cli, FlagSyntax) {
  struct Case {
    Args args;
    std::string token;
    long long lines;
    bool json;
    Args positional;
  } cases[] = {
      {{}, "", 200, false, {}},
      {{"-token=a", "--lines", "50", "--json"}, "a", 50, true, {}},
      {{"--token", "b", "-lines=7", "--json=false"}, "b", 7, false, {}},
      {{"--json", "status"}, "", 200, true, {"status"}},
      {{"bogus", "--token=X"}, "", 200, false, {"bogus", "--token=X"}},
      {{"--", "--json"}, "", 200, false, {"--json"}},
      {{"--token=-", "-"}, "-", 200, false, {"-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Each case gets a fresh flag set, so values from the previous parse cannot leak in.
    FlagSet f = agentFlags("start");
    ASSERT_EQ(f.parse(c.args), FlagSet::Outcome::Ok) << f.error();
    EXPECT_EQ(f.getString("token"), c.token);
    EXPECT_EQ(f.getInt("lines"), c.lines);
    EXPECT_EQ(f.getBool("json"), c.json);
    EXPECT_EQ(f.positional(), c.positional);
  }
  // Defaults with no arguments: the server comes from the build settings, background is on and the
  // other switches are off.
  FlagSet d = agentFlags("start");
  ASSERT_EQ(d.parse({}), FlagSet::Outcome::Ok);
  EXPECT_EQ(d.getString("server"), build::kHubUrl);
  EXPECT_EQ(d.getString("interface"), "nolvane0");
  EXPECT_EQ(d.getString("conf-dir"), "/etc/nolvane");
  EXPECT_EQ(d.getString("transport"), "auto");
  EXPECT_TRUE(d.getBool("background"));
  EXPECT_FALSE(d.getBool("foreground") || d.getBool("force-rebind") || d.getBool("insecure") ||
               d.getBool("follow"));
}

// A flag of - reads the first line of the stream and trims its spaces; an empty stream falls back
// to NOLVANE_TOKEN, a line of only spaces gives an empty token, and a non-empty flag wins over the
// environment.
TEST(Cli, TokenFromStdinThenEnvironment) {
  struct Case {
    std::string flag, stdinText;
    const char* env;  // nullptr: unset
    std::string want;
  } cases[] = {
      {"-", "  tok-1 \nsecond line\n", nullptr, "tok-1"},
      {"-", "tok-2", "env-tok", "tok-2"},  // end of input without a line break
      {"-", "", "env-tok", "env-tok"},
      {"-", "   \n", nullptr, ""},
      {"", "", "env-tok", "env-tok"},
      {"flag-tok", "", "env-tok", "flag-tok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag + "|" + c.stdinText);
    // A temporary file stands in for stdin; rewinding puts the read position back at the text just
    // written.
    std::FILE* in = std::tmpfile();
    std::fputs(c.stdinText.c_str(), in);
    std::rewind(in);
    // Set or cleared per case because resolveToken reads the process environment, and cleared
    // after the loop so later tests start without it.
    if (c.env) ::setenv("NOLVANE_TOKEN", c.env, 1);
    else ::unsetenv("NOLVANE_TOKEN");
    auto t = resolveToken(c.flag, in);
    std::fclose(in);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, c.want);
  }
  ::unsetenv("NOLVANE_TOKEN");
}

// reportOutcome maps a result to an exit status and at most one log line: success, or a cancel
// error while the context really is cancelled, gives 0 and silence for start and logs, but update
// still reports it; a deadline, or a cancel error with a live context, gives 1 and a line prefixed
// with the program and subcommand, start omitting its word.
TEST(Cli, OutcomesBecomeExitStatusesAndOneLogLine) {
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  Context live = Context::background().withCancel();
  // A real cancellation error wrapped as an attach failure, so its text ends in context canceled.
  Error cancel = Error::wrap("hub attach", *cancelled.err());
  Error deadline("hub attach: context deadline exceeded", ErrorKind::Deadline);
  struct Case {
    std::string word;
    Status outcome;
    Context ctx;
    int status;
    std::string line;  // after the time stamp; empty: nothing logged
  } cases[] = {
      {"start", {}, live, 0, ""},
      {"start", std::unexpected(cancel), cancelled, 0, ""},
      {"logs", std::unexpected(cancel), cancelled, 0, ""},
      {"start", std::unexpected(deadline), live, 1, "nolvane: hub attach: context deadline exceeded"},
      {"start", std::unexpected(cancel), live, 1, "nolvane: hub attach: context canceled"},
      {"update", std::unexpected(cancel), cancelled, 1, "nolvane update: hub attach: context canceled"},
      {"stop", std::unexpected(Error("boom")), live, 1, "nolvane stop: boom"},
      {"uninstall", std::unexpected(Error("boom")), live, 1, "nolvane uninstall: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + " " + c.line);
    std::FILE* sink = std::tmpfile();
    // Log output goes to a temp file for this one call and is sent back to stderr before any check
    // can fail.
    logger().setSinks(sink);
    int status = reportOutcome(c.word, c.outcome, c.ctx);
    logger().setSinks(stderr);
    std::rewind(sink);
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, sink);
    std::fclose(sink);
    std::string logged(buf, n);
    EXPECT_EQ(status, c.status);
    if (c.line.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      // The time stamp and its following space take 20 bytes: for "nolvane stop: boom" (18) the
      // log holds 20 + 18 + 1 = 39 bytes with the newline.
      EXPECT_EQ(logged.size(), 20 + c.line.size() + 1) << logged;
      EXPECT_TRUE(logged.ends_with(" " + c.line + "\n")) << logged;
    }
  }
}

// An explicit version is returned as it is, whatever modified says; otherwise the revision is cut
// to at most 7 characters, +dirty is added when modified, and a parenthesised suffix follows; with
// neither, a fixed devel text is returned.
TEST(Cli, BuildVersion) {
  struct Case {
    std::string version, revision;
    bool modified;
    std::string wantStart;
    bool exact;
  } cases[] = {
      {"1.4.0+abc", "0123456789abcdef", true, "1.4.0+abc", true},
      {"", "0123456789abcdef", true, "0123456+dirty ", false},
      {"", "0123456789abcdef", false, "0123456 (", false},
      {"", "abc", false, "abc (", false},
      {"", "", true, "(devel — built without VCS info)", true},
  };
  for (const auto& c : cases) {
    std::string v = buildVersionFrom(c.version, c.revision, c.modified);
    if (c.exact) {
      EXPECT_EQ(v, c.wantStart);
    } else {
      EXPECT_TRUE(v.starts_with(c.wantStart)) << v;
      EXPECT_TRUE(v.ends_with(")")) << v;
    }
  }
}

}  // namespace
}  // namespace nolvane::agent

namespace nolvane::agent {
namespace {

// What ps and /proc/<pid>/cmdline show once the arguments were read.
TEST(Cli, TokenValuesAreBlankedInTheArgumentVector) {
  // Token values are overwritten with as many x's as they have characters, in both the =value and
  // the next-argument forms; -, an empty or missing value, flags whose names only start with
  // token, and anything after -- are left alone.
  struct Case {
    std::vector<std::string> args, want;
  } cases[] = {
      {{"--token=s3cret", "--server=https://h"}, {"--token=xxxxxx", "--server=https://h"}},
      {{"start", "-token=ab", "--foreground"}, {"start", "-token=xx", "--foreground"}},
      {{"--token", "s3cret", "--json"}, {"--token", "xxxxxx", "--json"}},
      {{"-token", "ab"}, {"-token", "xx"}},
      {{"--token=-"}, {"--token=-"}},
      {{"--token"}, {"--token"}},
      {{"--token="}, {"--token="}},
      {{"--tokens=abc", "--server", "tok"}, {"--tokens=abc", "--server", "tok"}},
      {{"service", "--", "--token=keep"}, {"service", "--", "--token=keep"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The copies give writable buffers; argv[0] is a program name and the array ends in nullptr,
    // like the one main receives.
    std::vector<std::string> storage = c.args;
    storage.insert(storage.begin(), "nolvane");
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    scrubTokenArguments(static_cast<int>(storage.size()), argv.data());
    std::vector<std::string> got;
    // Reads back through argv rather than storage, so the check holds whether the function changed
    // the bytes or the pointers.
    for (size_t i = 1; i < storage.size(); ++i) got.emplace_back(argv[i]);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace nolvane::agent
