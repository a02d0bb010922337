// The agent bridge against real processes: a stand-in agent script, a
// stand-in pkexec that records its arguments and standard input, and
// stand-ins for the desktop's notification, clipboard and opener tools.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "desktop/agent.h"
#include "desktop/desktop_tools.h"
#include "desktop/view_state.h"

namespace nolvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The inner block closes the stream, so the script is flushed to disk before chmod runs and before
// any process executes it. The default mode 0755 lets every user run it.
void writeScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
  {
    std::ofstream f(path);
    f << "#!/bin/sh\n" << body;
  }
  ::chmod(path.c_str(), mode);
}

// A file that was never written reads as "<missing>" rather than "", so an expected empty output
// cannot pass by accident.
std::string slurp(const std::string& path) { return readFile(path).value_or("<missing>"); }

// Waits (bounded) until a file that processes we do not wait for append
// to holds n lines.
std::string awaitLines(const std::string& path, size_t n) {
  std::string text;
  // Polls up to 100 times at 50 ms, about five seconds in all. On timeout the last text read is
  // still returned, so the caller's EXPECT shows what did arrive.
  for (int i = 0; i < 100; ++i) {
    text = readFile(path).value_or("");
    // Counts line feeds, so n = 2 is met by "a\nb\n" but not by "a\nb".
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n) break;
    std::this_thread::sleep_for(50ms);
  }
  return text;
}

// A scratch folder, a PATH of our choosing, and the recording stand-ins.
class BridgeTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX, so each test gets its own folder and runs cannot see each other's
  // files.
  void SetUp() override {
    char tmpl[] = "/tmp/nolvane-desktop-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    tools_ = dir_ + "/tools";
    ::mkdir(tools_.c_str(), 0755);
    // Tests overwrite PATH with setenv. An unset PATH is saved as "" so TearDown can still restore
    // something.
    savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Records one argument a line, then standard input; exits as told.
    writeScript(tools_ + "/pkexec",
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + dir_ + "/pkexec.args\n/bin/cat > " + dir_ +
                    "/pkexec.stdin\nexit $(/bin/cat " + dir_ + "/pkexec.exit 2>/dev/null || echo 0)\n");
    // One line a notification, its arguments joined by "|".
    writeScript(tools_ + "/notify-send", "IFS='|'; printf '%s\\n' \"$*\" >> " + dir_ + "/notify.log\n");
  }
  // PATH is restored first. remove_all takes an error_code so a failed cleanup does not throw out
  // of TearDown.
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (!safeDir_.empty()) fs::remove_all(safeDir_, ec);
  }

  // The test's folder comes first and tools_ last, so the recording pkexec and notify-send are
  // still found. For example, "/tmp/x/agent" gives "/tmp/x/agent:/tmp/x/tools".
  void usePath(const std::string& first) { ::setenv("PATH", (first + ":" + tools_).c_str(), 1); }

  // A stand-in agent printing `out` to standard output (and noise to
  // standard error), then exiting with `code`, or hanging.
  std::string agentIn(const std::string& folder, const std::string& out, int code, bool hang = false) {
    std::string path = folder + "/nolvane";
    // The script records its own pid ($$) so a test can later check whether that process was
    // killed.
    std::string body = "echo \"$$\" > " + dir_ + "/agent.pid\necho 'some warning' >&2\n";
    // exec replaces the shell with sleep under the same pid, so agent.pid names the hanging
    // process and the printf after it never runs.
    if (hang) body += "exec /bin/sleep 30\n";
    // out is pasted inside single quotes, so it must not itself contain a single quote.
    body += "printf '%s' '" + out + "'\nexit " + std::to_string(code) + "\n";
    writeScript(path, body);
    return path;
  }

  // A folder chain that only root can write (as pkexec's target must be):
  // under /run, which is root's and not world-writable.
  std::string safeFolder() {
    // An empty result tells the caller to skip. Only root can make a folder chain that root alone
    // can write.
    if (::geteuid() != 0) return {};
    char tmpl[] = "/run/nolvane-desktop-test-XXXXXX";
    if (!::mkdtemp(tmpl)) return {};
    safeDir_ = tmpl;
    ::chmod(safeDir_.c_str(), 0755);
    return safeDir_;
  }

  // safeDir_ stays empty unless safeFolder succeeded, which TearDown relies on.
  std::string dir_, tools_, savedPath_, safeDir_;
};

TEST_F(BridgeTest, QueryStatus) {
  std::string agents = dir_ + "/agent";
  ::mkdir(agents.c_str(), 0755);
  usePath(agents);
  struct Case {
    const char* name;
    std::string out;
    int code;
    bool wantError;
    bool wantConnected;
  };
  // The key is spelled "Connected", yet this record must give connected true, so key matching
  // ignores case. rx_bytes is the largest 64-bit value, to check that it is not truncated.
  const std::string full =
      R"({"running":true,"Connected":true,"version":"abc+2026-07-29-12-23","account":"a@b.c","device":"laptop",)"
      R"("plan":"Pro","endpoint":"198.51.100.1:51820","addresses":["10.1.2.3/32","2001:db8::5/128"],)"
      R"("rx_bytes":18446744073709551615,"tx_bytes":42,"last_handshake":1700000000,"pid":77,"transport":"udp"})";
  // Valid JSON with exit 1 is still an error and leaves connected false. "{}" is no error and
  // gives the defaults. A negative rx_bytes is an error, yet connected is still read.
  for (const Case& k : {Case{"full record", full, 0, false, true},
                        Case{"valid JSON, exit 1", full, 1, true, false},
                        Case{"empty object", "{}", 0, false, false},
                        Case{"not JSON", "agent not running", 0, true, false},
                        Case{"wrong type keeps the rest", R"({"connected":true,"rx_bytes":-5})", 0, true, true}}) {
    // Each case rewrites the same script, so only the current case's output is seen.
    agentIn(agents, k.out, k.code);
    auto reply = queryStatus(Context::background().withTimeout(3s));
    // The message is printed only when there is an error to print.
    EXPECT_EQ(reply.error.has_value(), k.wantError) << k.name << ": " << (reply.error ? reply.error->message() : "");
    EXPECT_EQ(reply.status.connected, k.wantConnected) << k.name;
    if (std::string(k.name) == "full record") {
      const AgentStatus& s = reply.status;
      EXPECT_TRUE(s.running);
      EXPECT_EQ(s.version, "abc+2026-07-29-12-23");
      EXPECT_EQ(s.account, "a@b.c");
      EXPECT_EQ(s.device, "laptop");
      EXPECT_EQ(s.plan, "Pro");
      EXPECT_EQ(s.addresses, (std::vector<std::string>{"10.1.2.3/32", "2001:db8::5/128"}));
      EXPECT_EQ(s.rxBytes, UINT64_MAX);
      EXPECT_EQ(s.txBytes, 42u);
      EXPECT_EQ(s.lastHandshake, 1700000000);
    }
  }
}

TEST_F(BridgeTest, HungAgentIsKilledAtTheDeadline) {
  std::string agents = dir_ + "/agent";
  ::mkdir(agents.c_str(), 0755);
  usePath(agents);
  agentIn(agents, "{}", 0, true);
  // The agent sleeps for 30 s, so the 1 s deadline must end the call.
  auto reply = queryStatus(Context::background().withTimeout(1s));
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_TRUE(reply.error->is(ErrorKind::Deadline)) << reply.error->message();
  int pid = std::stoi(slurp(dir_ + "/agent.pid"));
  // Signal 0 only checks whether the pid exists. A non-zero result means the process is gone.
  EXPECT_NE(::kill(pid, 0), 0) << "the hung agent is still running";
}

TEST_F(BridgeTest, AgentBinSearch) {
  std::string a = dir_ + "/a", b = dir_ + "/b";
  ::mkdir(a.c_str(), 0755);
  ::mkdir(b.c_str(), 0755);
  ::mkdir((a + "/nolvane").c_str(), 0755);  // a folder of that name is no agent
  agentIn(b, "{}", 0);
  usePath(a + ":" + b);
  // The folder a/nolvane is passed over and the search goes on to b.
  EXPECT_EQ(agentBin(), b + "/nolvane");
  ::setenv("PATH", a.c_str(), 1);
  // With no agent on PATH the search falls back to /usr/local/bin/nolvane. This is checked only
  // where that file is absent, so the query below must fail.
  if (!fs::exists("/usr/local/bin/nolvane")) EXPECT_EQ(agentBin(), "/usr/local/bin/nolvane");
  auto reply = queryStatus(Context::background().withTimeout(3s));
  EXPECT_TRUE(reply.error.has_value());  // the missing agent is the error
}

TEST_F(BridgeTest, SanitizeToken) {
  struct Case {
    std::string raw, want;
  };
  // The cases show what survives: ASCII letters, digits and . _ - = :. Blanks, quotes, control
  // bytes and every byte of a multi-byte character are dropped.
  for (const Case& k : {Case{"  abc.DEF_12-3=:x \n", "abc.DEF_12-3=:x"},
                        {"ab c\"d'e\nf\tg", "abcdefg"},
                        {"tökén✓ok", "tknok"},
                        {std::string("a\0b\xff\xfe" "c", 6), "abc"},
                        {"  ' \" \n ", ""},
                        {"", ""}}) {
    // The raw input is printed through quote() so invisible bytes show on failure.
    EXPECT_EQ(sanitizeToken(k.raw), k.want) << quote(k.raw);
  }
}

TEST_F(BridgeTest, ConnectAndElevatedCommandsGoThroughPkexec) {
  std::string safe = safeFolder();
  // Only root can build the folder that elevation is allowed to run from.
  if (safe.empty()) GTEST_SKIP() << "needs root to make a root-only folder";
  std::string agent = agentIn(safe, "", 0);
  usePath(safe);

  ASSERT_TRUE(connectWithToken("  tok.EN-1=:2 \"x\"\n"));
  // pkexec gets the agent's full path, then "start" and "--token=-". The token itself never
  // appears among the arguments.
  EXPECT_EQ(slurp(dir_ + "/pkexec.args"), agent + "\nstart\n--token=-\n");
  // The token arrives on standard input, cleaned and ended by exactly one line feed.
  EXPECT_EQ(slurp(dir_ + "/pkexec.stdin"), "tok.EN-1=:2x\n");  // cleaned, one line feed, never an argument

  ASSERT_TRUE(elevatedAgent("stop"));
  EXPECT_EQ(slurp(dir_ + "/pkexec.args"), agent + "\nstop\n");
  // stop writes nothing to the agent's standard input.
  EXPECT_EQ(slurp(dir_ + "/pkexec.stdin"), "");

  // A dismissed authentication dialog (pkexec exits 126) is an error.
  std::ofstream(dir_ + "/pkexec.exit") << "126\n";
  // The exit file makes the recording pkexec return 126, and both calls then report failure.
  EXPECT_FALSE(elevatedAgent("update"));
  EXPECT_FALSE(connectWithToken("abc"));
  // Neither failure sends a notification.
  EXPECT_FALSE(fs::exists(dir_ + "/notify.log"));  // the caller decides what to show

  // A link to the agent from a user's folder is followed, and pkexec gets
  // the resolved path, so the link cannot be swapped after the check.
  std::string user = dir_ + "/userbin";
  ::mkdir(user.c_str(), 0777);
  // The link sits in a user's folder, but its target is the root-only agent.
  fs::create_symlink(agent, user + "/nolvane");
  usePath(user);
  std::ofstream(dir_ + "/pkexec.exit") << "0\n";
  ASSERT_TRUE(elevatedAgent("stop"));
  // The recorded first argument is the link's target, not the path of the link itself.
  EXPECT_EQ(slurp(dir_ + "/pkexec.args"), agent + "\nstop\n");
}

TEST_F(BridgeTest, EmptyTokenStartsNothing) {
  std::string agents = dir_ + "/agent";
  ::mkdir(agents.c_str(), 0755);
  agentIn(agents, "", 0);
  usePath(agents);
  // Every input here cleans down to an empty token.
  for (const char* raw : {"", "   ", " ' \" \n"}) {
    auto st = connectWithToken(raw);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "empty token");
  }
  // pkexec is on PATH through tools_, yet its record file was never made, so nothing was started.
  EXPECT_FALSE(fs::exists(dir_ + "/pkexec.args"));
}

TEST_F(BridgeTest, UnsafeAgentIsRefused) {
  std::string safe = safeFolder();
  if (safe.empty()) GTEST_SKIP() << "needs root to make root-owned folders";
  struct Case {
    const char* name;
    std::function<std::string()> place;  // puts an agent somewhere; its folder
  };
  // n numbers the folders f0, f1, … so each case gets a fresh one.
  int n = 0;
  // chmod follows mkdir because mkdir's mode is reduced by the umask, and 01777 needs the exact
  // bits. chown sets both the user and the group to owner.
  auto folder = [&](mode_t mode, uid_t owner) {
    std::string d = safe + "/f" + std::to_string(n++);
    ::mkdir(d.c_str(), 0755);
    ::chmod(d.c_str(), mode);
    if (::chown(d.c_str(), owner, owner) != 0) ADD_FAILURE() << "chown " << d;
    return d;
  };
  for (const Case& k : {
           Case{"user's folder", [&] {
                  std::string d = folder(0755, 1000);
                  agentIn(d, "", 0);
                  return d;
                }},
           Case{"group-writable agent", [&] {
                  std::string d = folder(0755, 0);
                  ::chmod(agentIn(d, "", 0).c_str(), 0775);
                  return d;
                }},
           Case{"agent owned by a user", [&] {
                  std::string d = folder(0755, 0);
                  if (::chown(agentIn(d, "", 0).c_str(), 1000, 1000) != 0) ADD_FAILURE();
                  return d;
                }},
           Case{"sticky world-writable folder", [&] {
                  std::string d = folder(01777, 0);
                  agentIn(d, "", 0);
                  return d;
                }},
           Case{"safe folder inside a group-writable one", [&] {
                  // The inner folder is itself 0755 and root's, so this case is refused only
                  // because its parent is group-writable.
                  std::string outer = folder(0775, 0);
                  std::string d = outer + "/bin";
                  ::mkdir(d.c_str(), 0755);
                  agentIn(d, "", 0);
                  return d;
                }},
       }) {
    std::string d = k.place();
    usePath(d);
    // Both entry points must refuse every case.
    EXPECT_FALSE(elevatedAgent("stop")) << k.name;
    EXPECT_FALSE(connectWithToken("abc")) << k.name;
    EXPECT_FALSE(fs::exists(dir_ + "/pkexec.args")) << k.name << ": pkexec ran";
    std::string line = "--app-name=Nolvane|Nolvane|Nolvane agent at " + d +
                       "/nolvane is not safely installed (it must be owned by root and not writable by others).\n";
    // Each of the two refused calls sends one identical notification, hence two lines. The log is
    // deleted afterwards so the next case counts from zero.
    EXPECT_EQ(awaitLines(dir_ + "/notify.log", 2), line + line) << k.name;
    ::unlink((dir_ + "/notify.log").c_str());
  }
}

TEST_F(BridgeTest, ClassifyAddrs) {
  struct Case {
    std::vector<std::string> in;
    AddressSlots want;
  };
  // The cases show three slots. A /64 IPv6 address goes first and a /128 or prefix-less one
  // second; IPv4 is last. Prefixes are stripped, the first address of a kind wins, and unparsable
  // text is skipped.
  for (const Case& k : {
           Case{{"10.1.2.3/32", "2001:db8:1::5/64", "2001:db8:1400:ffff::5/128", "2001:db8:2::9/64"},
                {"2001:db8:1::5", "2001:db8:1400:ffff::5", "10.1.2.3"}},
           Case{{}, {}},
           Case{{"garbage", "10.0.0.1"}, {"", "", "10.0.0.1"}},
           Case{{"10.0.0.1/32", "10.0.0.2/32", "::ffff:1", "::ffff:2"}, {"", "::ffff:1", "10.0.0.1"}},
       }) {
    EXPECT_EQ(classifyAddrs(k.in), k.want) << listText(k.in);
  }
}

TEST_F(BridgeTest, ClipboardPrefersWlCopyAndFeedsTheText) {
  std::string bin = dir_ + "/clip";
  ::mkdir(bin.c_str(), 0755);
  // Each tool records its standard input and its arguments in files named after it.
  for (const char* tool : {"wl-copy", "xclip"})
    writeScript(bin + "/" + tool, "/bin/cat > " + dir_ + "/" + tool + ".in\necho \"$@\" > " + dir_ + "/" + tool + ".args\n");
  ::setenv("PATH", bin.c_str(), 1);
  auto cmd = linuxClipboardCmd();
  ASSERT_TRUE(cmd);
  // With both tools present, wl-copy is chosen and gets no extra arguments.
  EXPECT_EQ(*cmd, std::vector<std::string>{bin + "/wl-copy"});
  copyToClipboard("2001:db8::5");
  // The file is read without polling, so it must be complete by the time copyToClipboard returns.
  EXPECT_EQ(slurp(dir_ + "/wl-copy.in"), "2001:db8::5");
  EXPECT_FALSE(fs::exists(dir_ + "/xclip.in"));

  ::unlink((bin + "/wl-copy").c_str());
  cmd = linuxClipboardCmd();
  ASSERT_TRUE(cmd);
  // Once wl-copy is gone, xclip is used with "-selection clipboard".
  EXPECT_EQ(*cmd, (std::vector<std::string>{bin + "/xclip", "-selection", "clipboard"}));
  copyToClipboard("10.1.2.3");
  EXPECT_EQ(slurp(dir_ + "/xclip.in"), "10.1.2.3");
  // echo joins the arguments with spaces and adds a line feed.
  EXPECT_EQ(slurp(dir_ + "/xclip.args"), "-selection clipboard\n");

  ::setenv("PATH", (dir_ + "/nothing-here").c_str(), 1);
  // With neither tool found, no command is returned.
  EXPECT_FALSE(linuxClipboardCmd());
  copyToClipboard("ignored");  // nothing to run, nothing happens
}

TEST_F(BridgeTest, CopyIPCopiesTheShownAddressAndSaysSo) {
  std::string bin = dir_ + "/clip";
  ::mkdir(bin.c_str(), 0755);
  // The script appends, so any extra copy would show up as added text.
  writeScript(bin + "/wl-copy", "/bin/cat >> " + dir_ + "/wl-copy.in\n");
  usePath(bin);
  Ui ui;
  // The calls below take the dash for tunnel6, the empty value for local and the address for
  // public.
  ui.setShown({"2001:db8::5", "—", ""});
  ui.copyIp("tunnel6");  // shows a dash: nothing to copy
  ui.copyIp("local");    // empty
  ui.copyIp("public");
  EXPECT_EQ(slurp(dir_ + "/wl-copy.in"), "2001:db8::5");
  // The message "Copied:\n2001:db8::5" holds a line feed, so this single notification is two log
  // lines. The dash and the empty value produced no notification.
  EXPECT_EQ(awaitLines(dir_ + "/notify.log", 2), "--app-name=Nolvane|Nolvane|Copied:\n2001:db8::5\n");
}

// Zombie children of this process (reaped children leave none).
int zombies() {
  int n = 0;
  // Each numeric entry of /proc is a process whose stat reads "pid (comm) S ppid …".
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    auto stat = readFile(std::string("/proc/") + e->d_name + "/stat");
    if (!stat) continue;
    // The name in parentheses may itself contain ')' or spaces, so the last ')' is searched for.
    // In "12 (sh) Z 7", close+2 is 'Z' and close+4 starts "7".
    auto close = stat->rfind(')');
    // Entries without a readable stat or a ')' are skipped, and so is any text too short to hold
    // the state and the ppid.
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    char state = (*stat)[close + 2];
    int ppid = std::atoi(stat->c_str() + close + 4);
    if (state == 'Z' && ppid == ::getpid()) ++n;
  }
  ::closedir(d);
  return n;
}

TEST_F(BridgeTest, NotifyAndOpenerRunWithoutWaitingAndAreReaped) {
  writeScript(tools_ + "/xdg-open", "printf '%s\\n' \"$@\" > " + dir_ + "/open.args\n");
  ::setenv("PATH", tools_.c_str(), 1);
  // notify does not wait for its child, so the log is polled.
  notify("Update failed: exit status 1");
  EXPECT_EQ(awaitLines(dir_ + "/notify.log", 1), "--app-name=Nolvane|Nolvane|Update failed: exit status 1\n");
  openUrl("https://hub.example/dashboard");
  EXPECT_EQ(awaitLines(dir_ + "/open.args", 1), "https://hub.example/dashboard\n");
  // Both children have finished but must still be reaped. This waits up to 100 × 20 ms for any
  // zombie to clear.
  int left = zombies();
  for (int i = 0; i < 100 && left > 0; ++i) {
    std::this_thread::sleep_for(20ms);
    left = zombies();
  }
  EXPECT_EQ(left, 0);

  // Missing tools: nothing happens and nothing is reported.
  ::setenv("PATH", (dir_ + "/nothing-here").c_str(), 1);
  // With no tools on PATH, both calls must simply return.
  notify("x");
  openUrl("y");
}

}  // namespace
}  // namespace nolvane::desktop
