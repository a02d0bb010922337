/*
 * Unit tests for the smaller base helpers: byte and duration formatting, quoting, error wrapping,
 * contexts, flag parsing, JSON key lookup, child processes, atomic file writes, logging and XOR
 * masking. The process tests check what a child inherits (input text, standard streams,
 * environment) and that a deadline ends a run. Tests that change global state, such as the umask,
 * environment variables or the logger's sinks, reset it before they end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/process.h"
#include "base/xor_mask.h"

using namespace nolvane;
using namespace std::chrono_literals;

// Units step by 1024, with one decimal from KB up. 1048575 is just under 1 MiB, so it stays in KB
// as 1024.0. PB is the top unit, so 2^64-1 shows as about 2^64/2^50 = 16384.0 PB.
TEST(Format, HumanBytes) {
  struct { uint64_t n; const char* want; } cases[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1ull << 40, "1.0 TB"},
      {1ull << 50, "1.0 PB"}, {~0ull, "16384.0 PB"},
  };
  for (auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

// Durations are cut to whole seconds and split into h, m and s, with inner zero parts kept: 3605s
// gives 1h0m5s, and 1500ms gives 1s.
TEST(Format, CompactDuration) {
  EXPECT_EQ(compactDuration(45s), "45s");
  EXPECT_EQ(compactDuration(187s), "3m7s");
  EXPECT_EQ(compactDuration(3605s), "1h0m5s");
  EXPECT_EQ(compactDuration(0s), "0s");
  EXPECT_EQ(compactDuration(1500ms), "1s");
}

// quote escapes quotes, backslashes and control bytes, keeps valid UTF-8 as it is, and writes a
// stray byte such as 0xff as a hex escape.
TEST(Format, QuoteAndList) {
  EXPECT_EQ(quote("a\"b\\c\n\x01\x7f"), R"("a\"b\\c\n\x01\x7f")");
  EXPECT_EQ(quote("héllo"), "\"héllo\"");
  EXPECT_EQ(quote("\xff"), R"("\xff")");
  EXPECT_EQ(listText({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(listText({}), "[]");
}

// The kind of the innermost error is still found after two layers of wrapping, and the messages
// are joined with ": ". sysError maps ENOENT to NotFound.
TEST(Errors, WrapKeepsKindAlongChain) {
  Error inner("gone", ErrorKind::Cancelled);
  Error outer = Error::wrap("save state", Error::wrap("hub attach", inner));
  EXPECT_EQ(outer.message(), "save state: hub attach: gone");
  EXPECT_TRUE(outer.is(ErrorKind::Cancelled));
  EXPECT_FALSE(outer.is(ErrorKind::Closed));
  EXPECT_TRUE(sysError("open x", ENOENT).is(ErrorKind::NotFound));
  EXPECT_EQ(sysError("open x", ENOENT).message(), "open x: no such file or directory");
}

// The child has its own 1h timeout, but cancelling the parent after 20ms must wake the child's
// sleep. The sleep returns false and leaves a Cancelled error.
TEST(Context, CancelReachesChildrenAndSleepers) {
  auto root = Context::background().withCancel();
  auto child = root.withTimeout(1h);
  std::thread t([&] { std::this_thread::sleep_for(20ms); root.cancel(); });
  EXPECT_FALSE(child.sleepFor(1h));
  t.join();
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->is(ErrorKind::Cancelled));
  // A child made after cancellation starts cancelled.
  EXPECT_TRUE(root.withCancel().done());
}

// The parent's 30ms deadline is shorter than the child's 1h, so the child ends on the inherited
// deadline with a Deadline error.
TEST(Context, DeadlineEndsSleepAndIsInherited) {
  auto ctx = Context::background().withTimeout(30ms);
  auto child = ctx.withTimeout(1h);
  EXPECT_FALSE(child.sleepFor(1h));
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->is(ErrorKind::Deadline));
}

TEST(Flags, Syntax) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string token;
    bool json;
    long long lines;
    std::vector<std::string> rest;
  };
  using O = FlagSet::Outcome;
  // Each row gives the arguments, the expected outcome, and then the token, json, lines and
  // positional values expected on Ok. Parsing stops at the first non-flag, so --token=z after
  // "status" stays positional. A "--" is dropped and ends the flags, while a lone "-" is kept as
  // positional.
  Case cases[] = {
      {{}, O::Ok, "", false, 200, {}},
      {{"-token", "x"}, O::Ok, "x", false, 200, {}},
      {{"--token=y", "--json"}, O::Ok, "y", true, 200, {}},
      {{"--json=false", "--lines", "50"}, O::Ok, "", false, 50, {}},
      {{"--json", "status", "--token=z"}, O::Ok, "", true, 200, {"status", "--token=z"}},
      {{"--", "--json"}, O::Ok, "", false, 200, {"--json"}},
      {{"-", "--json"}, O::Ok, "", false, 200, {"-", "--json"}},
      {{"--token="}, O::Ok, "", false, 200, {}},
      {{"--lines=-5"}, O::Ok, "", false, -5, {}},
      {{"--nope"}, O::Error, "", false, 200, {}},
      {{"--lines"}, O::Error, "", false, 200, {}},
      {{"--lines=abc"}, O::Error, "", false, 200, {}},
      {{"--json=maybe"}, O::Error, "", false, 200, {}},
      {{"---json"}, O::Error, "", false, 200, {}},
      {{"-help"}, O::Help, "", false, 200, {}},
      {{"-h"}, O::Help, "", false, 200, {}},
  };
  for (auto& c : cases) {
    FlagSet fs("nolvane start");
    fs.addString("token", "", "t");
    fs.addBool("json", false, "j");
    fs.addInt("lines", 200, "l");
    auto got = fs.parse(c.args);
    std::string label = listText(c.args);
    ASSERT_EQ(got, c.outcome) << label << " " << fs.error();
    // On Help or Error the values are not checked, but an Error must also leave a message.
    if (got != O::Ok) {
      if (got == O::Error) {
        EXPECT_FALSE(fs.error().empty());
      }
      continue;
    }
    EXPECT_EQ(fs.getString("token"), c.token) << label;
    EXPECT_EQ(fs.getBool("json"), c.json) << label;
    EXPECT_EQ(fs.getInt("lines"), c.lines) << label;
    EXPECT_EQ(fs.positional(), c.rest) << label;
  }
}

// Flags are printed in name order, with the type name after non-bool flags. A default is shown
// only when it is not the zero value, and string defaults are quoted.
TEST(Flags, DefaultsListIsSortedWithDefaults) {
  FlagSet fs("x");
  fs.addString("server", "https://h", "hub");
  fs.addBool("background", true, "bg");
  fs.addBool("json", false, "js");
  EXPECT_EQ(fs.defaults(),
            "  -background\n    \tbg (default true)\n"
            "  -json\n    \tjs\n"
            "  -server string\n    \thub (default \"https://h\")\n");
}

TEST(Json, KeyLookupExactThenCaseInsensitive) {
  auto j = Json::parse(R"({"Device_ID": 1, "device_id": 2, "NAME": "n"})");
  EXPECT_EQ(*findKey(j, "device_id"), 2);
  EXPECT_EQ(*findKey(j, "name"), "n");
  EXPECT_EQ(findKey(j, "missing"), nullptr);
  EXPECT_EQ(escapeHtmlInJson(R"({"a":"<b>&"})"), R"({"a":"\u003cb\u003e\u0026"})");
}

// runCommand merges stdout and stderr into one output. runChecked turns a nonzero exit into an
// error that names the action and adds the output trimmed of spaces. A missing program gives
// NotFound, and the context deadline ends the sleep with Deadline.
TEST(Process, CombinedOutputExitAndDeadline) {
  auto ctx = Context::background();
  auto ok = runCommand(ctx, {"sh", "-c", "echo out; echo err >&2"});
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.output, "out\nerr\n");
  auto bad = runChecked(ctx, "ip route add x", {"sh", "-c", "echo ' nope '; exit 2"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ip route add x: exit status 2 (nope)");
  auto missing = runCommand(ctx, {"/nonexistent/tool"});
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->is(ErrorKind::NotFound));
  auto slow = runCommand(ctx.withTimeout(50ms), {"sleep", "30"});
  ASSERT_TRUE(slow.error);
  EXPECT_TRUE(slow.error->is(ErrorKind::Deadline));
}

// Input reaches the child and closing it ends the child's input; standard
// error can be left out; a run that ends on its deadline returns although
// a grandchild still holds the output pipe (it is alive afterwards).
TEST(Process, InputQuietStderrAndADeadlineWithAGrandchild) {
  auto ctx = Context::background();
  auto fed = runCommand(ctx, {"sh", "-c", "cat; echo err >&2"}, "token\n");
  EXPECT_FALSE(fed.error);
  EXPECT_EQ(fed.output, "token\nerr\n");
  auto quiet = runCommand(ctx, {"sh", "-c", "cat; echo err >&2"}, "answer", true);
  EXPECT_FALSE(quiet.error);
  EXPECT_EQ(quiet.output, "answer");
  auto empty = runCommand(ctx, {});
  ASSERT_TRUE(empty.error);
  EXPECT_EQ(empty.error->message(), "empty command");

  // The shell prints the background sleep's pid and then waits for it. The run must still return
  // at 200ms although the sleep holds the output pipe, and kill with signal 0 then shows the
  // grandchild is alive.
  auto held = runCommand(ctx.withTimeout(200ms), {"sh", "-c", "sleep 20 & echo $!; wait"});
  ASSERT_TRUE(held.error);
  EXPECT_TRUE(held.error->is(ErrorKind::Deadline));
  int grandchild = std::atoi(held.output.c_str());
  ASSERT_GT(grandchild, 0) << held.output;
  EXPECT_EQ(::kill(grandchild, 0), 0);
  ::kill(grandchild, SIGKILL);
}

// A detached child outlives us: a descriptor we hold without close-on-exec
// (a library's socket) must not reach it; its standard streams do.
TEST(Process, DetachedChildGetsOnlyItsStandardStreams) {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // The duplicate lands at 50 or above, so the child's check names a descriptor well away from its
  // standard streams.
  int leak = ::fcntl(sock, F_DUPFD, 50);  // F_DUPFD leaves close-on-exec off
  ASSERT_GE(leak, 50);
  auto dir = std::filesystem::temp_directory_path() / ("nolvane-spawn-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto out = (dir / "out").string();
  int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(outFd, 0);
  std::string script = fmt::format(
      "for n in 0 1 2 {}; do [ -e /proc/$$/fd/$n ] && echo open $n || echo closed $n; done", leak);
  // The script checks /proc for descriptors 0, 1, 2 and the leaked one. Its report goes to the out
  // file, which is given as both stdout and stderr.
  auto pid = spawnDetached({{"/bin/sh", "-c", script}, currentEnvironment(), -1, outFd, outFd, true});
  ::close(outFd);
  ASSERT_TRUE(pid) << pid.error().message();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(*readFile(out), fmt::format("open 0\nopen 1\nopen 2\nclosed {}\n", leak));
  ::close(leak);
  ::close(sock);
  std::filesystem::remove_all(dir);
}

TEST(Files, AtomicWriteHasExactModeAndLeavesNoTemp) {
  auto dir = std::filesystem::temp_directory_path() / ("nolvane-fs-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "state.json").string();
  // A stale, world-readable temporary file must not lend its mode.
  ASSERT_TRUE(writeFileAtomic(path + ".tmp", "old", 0666));
  ::chmod((path + ".tmp").c_str(), 0666);
  ::umask(0);
  // With umask 0 and a 0666 temp file already present, only the write itself can make the final
  // mode exactly 0600.
  ASSERT_TRUE(writeFileAtomic(path, "secret", 0600));
  ::umask(022);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(*readFile(path), "secret");
  EXPECT_TRUE(readFile((dir / "none").string()).error().is(ErrorKind::NotFound));
  std::filesystem::remove_all(dir);
}

namespace nolvane {
namespace {

// No child gets the device token through its environment: not the tools
// the runner waits for, not a detached program.
TEST(Process, ChildrenNeverSeeTheTokenVariable) {
  ::setenv("NOLVANE_TOKEN", "tok-secret", 1);
  ::setenv("NOLVANE_TOKEN_HINT", "kept", 1);
  // Both the waited-for runner and spawnDetached must drop NOLVANE_TOKEN but pass on
  // NOLVANE_TOKEN_HINT, whose name only starts with it.
  auto run = runCommand(Context::background().withTimeout(std::chrono::seconds(10)), {"env"});
  ASSERT_FALSE(run.error) << run.error->message();
  EXPECT_EQ(run.output.find("tok-secret"), std::string::npos);
  EXPECT_NE(run.output.find("NOLVANE_TOKEN_HINT=kept"), std::string::npos);

  char tmpl[] = "/tmp/nolvane-env-XXXXXX";
  int out = ::mkstemp(tmpl);
  ASSERT_GE(out, 0);
  DetachedSpawn launch;
  launch.argv = {"/usr/bin/env"};
  launch.env = currentEnvironment();
  launch.stdoutFd = out;
  auto pid = spawnDetached(launch);
  ASSERT_TRUE(pid) << pid.error().message();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  std::string seen = *readFile(tmpl);
  ::close(out);
  ::unlink(tmpl);
  EXPECT_EQ(seen.find("tok-secret"), std::string::npos);
  EXPECT_NE(seen.find("NOLVANE_TOKEN_HINT=kept"), std::string::npos);
  ::unsetenv("NOLVANE_TOKEN");
  ::unsetenv("NOLVANE_TOKEN_HINT");
}

// A hub text that slipped into a message unclean still makes one plain line.
TEST(Logger, OneMessageIsOneLineWithoutControls) {
  std::FILE* f = std::tmpfile();
  std::FILE* old = logger().primary();
  logger().setSinks(f);
  // The argument carries a newline, an escape sequence and the two-byte C1 control U+009B. All of
  // them must vanish while the printable text stays.
  logf("lookup {}: no such host", "evil\n2026/01/01 00:00:00 forged\x1b[2J\xc2\x9b" "1m");
  logger().setSinks(old);
  std::rewind(f);
  char buf[256] = {};
  std::string all(buf, std::fread(buf, 1, sizeof buf - 1, f));
  std::fclose(f);
  ASSERT_GT(all.size(), 20u);
  // Comparing from byte 20 skips the prefix the logger writes before the message.
  EXPECT_EQ(all.substr(20), "lookup evil2026/01/01 00:00:00 forged[2J1m: no such host\n");
}

TEST(Format, StripControlsKeepsLineBreaksOnlyWhenAsked) {
  // By default tabs and newlines are removed along with the other controls. With the flag set they
  // stay, while ESC and the C1 character still go.
  EXPECT_EQ(stripControls("a\tb\nc\x1b[0m\xc2\x9b"), "abc[0m");
  EXPECT_EQ(stripControls("a\tb\nc\x1b[0m\xc2\x9b", true), "a\tb\nc[0m");
}

}  // namespace
}  // namespace nolvane

// Every length class of the vector, word and byte steps, at odd offsets,
// out of place and in place: each byte XORed with the key byte of its
// position, and nothing written outside the span.
TEST(XorMask, EachByteTakesTheKeyByteOfItsPosition) {
  // The fifteen lengths and three offsets cover empty, sub-word, word-boundary and large spans.
  // Every byte of out outside the span starts as 0xEE, which exposes any write beyond it.
  const uint8_t key[4] = {0xA5, 0x3C, 0x0F, 0xF0};
  for (size_t n : {0, 1, 3, 7, 8, 9, 63, 64, 65, 71, 127, 128, 131, 1452, 65539}) {
    for (size_t offset : {0, 1, 5}) {
      SCOPED_TRACE(testing::Message() << n << " bytes at offset " << offset);
      std::vector<uint8_t> in(n + 16), out(n + 16, 0xEE);
      for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 131 + 7);
      xorMask(out.data() + offset, in.data() + offset, n, key);
      auto inPlace = in;
      xorMask(inPlace.data() + offset, inPlace.data() + offset, n, key);
      for (size_t i = 0; i < out.size(); ++i) {
        bool inside = i >= offset && i < offset + n;
        // Inside the span the expected byte is the input XOR the key byte at (i - offset) mod 4,
        // so byte offset+5 uses key[1] = 0x3C. Outside the span it is the untouched fill.
        uint8_t want = inside ? in[i] ^ key[(i - offset) % 4] : 0xEE;
        ASSERT_EQ(out[i], want) << "byte " << i;
        ASSERT_EQ(inPlace[i], inside ? want : in[i]) << "byte " << i << " in place";
      }
    }
  }
}
