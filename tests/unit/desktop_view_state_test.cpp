// The token file's place and modes, and the refresh signal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "base/fs.h"
#include "desktop/token_file.h"
#include "desktop/view_state.h"

namespace nolvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the permission bits including setuid, setgid and sticky, or 0 when stat fails.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nolvane-token-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Each variable is saved as an optional, so one that was unset is unset again rather than set
    // to empty.
    for (const char* v : {"HOME", "XDG_CONFIG_HOME"})
      saved_.emplace_back(v, std::getenv(v) ? std::optional<std::string>(std::getenv(v)) : std::nullopt);
    // umask returns the previous mask, which TearDown puts back.
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    for (auto& [k, v] : saved_) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  mode_t oldMask_ = 0;
};

TEST_F(TokenFileTest, PlaceAndModes) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::string home;
    std::string wantFile;
  };
  for (const Case& k : {
           // An empty XDG_CONFIG_HOME is treated like an unset one and falls back to HOME/.config.
           Case{"XDG set", dir_ + "/xdg", dir_ + "/home1", dir_ + "/xdg/nolvane/token"},
           Case{"XDG empty", std::string(), dir_ + "/home2", dir_ + "/home2/.config/nolvane/token"},
           Case{"XDG unset", std::nullopt, dir_ + "/home3", dir_ + "/home3/.config/nolvane/token"},
       }) {
    k.xdg ? ::setenv("XDG_CONFIG_HOME", k.xdg->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", k.home.c_str(), 1);
    ASSERT_EQ(tokenFile(), k.wantFile) << k.name;
    ::umask(0);  // even a permissive umask gets the exact modes
    // Blanks around the token are trimmed before writing, so the file holds "tok-123".
    ASSERT_TRUE(saveGuiToken("  tok-123\n")) << k.name;
    ::umask(022);
    EXPECT_EQ(modeOf(k.wantFile), 0600u) << k.name;
    std::string folder = fs::path(k.wantFile).parent_path();
    EXPECT_EQ(modeOf(folder), 0700u) << k.name;
    // The folder's parent, xdg or .config, is created as well and gets 0700 too.
    EXPECT_EQ(modeOf(fs::path(folder).parent_path()), 0700u) << k.name << ": missing parents too";
    EXPECT_EQ(readFile(k.wantFile).value_or(""), "tok-123");
    EXPECT_EQ(loadGuiToken(), "tok-123");
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "", 1);
  // With no XDG_CONFIG_HOME and an empty HOME, the folder falls back to the current directory.
  EXPECT_EQ(cfgDir(), ".");
}

TEST_F(TokenFileTest, LoadTrimsAndTreatsBlankOrMissingAsNone) {
  ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  EXPECT_EQ(loadGuiToken(), "");  // missing
  ASSERT_TRUE(saveGuiToken("abc"));
  // Surrounding whitespace is trimmed, and a file that is blank or empty loads as no token.
  for (auto [content, want] : {std::pair{"  abc \n", "abc"}, {" \n\t ", ""}, {"", ""}}) {
    ASSERT_TRUE(writeFileAtomic(tokenFile(), content, 0600));
    EXPECT_EQ(loadGuiToken(), want);
  }
  ::chmod(tokenFile().c_str(), 0);
  // Mode 0 only blocks a non-root user, so the check is skipped under root.
  if (::geteuid() != 0) {
    EXPECT_EQ(loadGuiToken(), "");  // unreadable (root reads anything)
  }
}

TEST_F(TokenFileTest, UnwritableFolderIsAnErrorAndWritesNothing) {
  std::string blocker = dir_ + "/file";
  ASSERT_TRUE(writeFileAtomic(blocker, "x", 0600));
  ::setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);  // a file where the folder should go
  EXPECT_FALSE(saveGuiToken("abc"));
  // The failed save must leave the blocking file's content unchanged.
  EXPECT_EQ(readFile(blocker).value_or(""), "x");
}

// The first poke starts a refresh that blocks until the five extra pokes are sent. Those pokes
// merge into one more message, so the loop runs twice and then ends when waitFor times out after a
// second.
TEST(RefreshSignal, PokesDuringARefreshCauseExactlyOneMore) {
  RefreshSignal signal;
  std::atomic<int> refreshes{0};
  std::promise<void> running, poked;
  std::shared_future<void> pokedDone = poked.get_future().share();
  std::thread loop([&] {
    // The status loop: one refresh per message; ends after a quiet second.
    while (signal.waitFor(1s)) {
      if (++refreshes == 1) {
        running.set_value();
        pokedDone.wait();
      }
    }
  });
  signal.poke();
  running.get_future().wait();
  for (int i = 0; i < 5; ++i) signal.poke();  // never blocks, though nobody takes them
  poked.set_value();
  loop.join();
  EXPECT_EQ(refreshes.load(), 2);
}

TEST(RefreshSignal, TakeAndClose) {
  RefreshSignal s;
  EXPECT_FALSE(s.take());
  s.poke();
  s.poke();
  // Two pokes with no take in between are held as one.
  EXPECT_TRUE(s.take());
  EXPECT_FALSE(s.take());
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    s.close();
  });
  // close wakes the waiter at once with false. After that, even a new poke does not make waitFor
  // return true.
  EXPECT_FALSE(s.waitFor(std::chrono::hours(1)));  // ended by close, not the hour
  closer.join();
  s.poke();
  EXPECT_FALSE(s.waitFor(1s));
}

}  // namespace
}  // namespace nolvane::desktop
