// queryLatest against the real development hub over HTTPS, and the version
// comparisons the window makes with its answer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/versions.h"
#include "support/devhub.h"

namespace nolvane::desktop {
namespace {

using namespace std::chrono_literals;

// The cases show that versionDate keeps what follows the first "+", so "a+b+c" gives "b+c", and
// that it returns text with no "+" unchanged.
TEST(Versions, VersionDateBehindShortVer) {
  EXPECT_EQ(versionDate("2765155+2026-07-29-12-23"), "2026-07-29-12-23");
  EXPECT_EQ(versionDate("a+b+c"), "b+c");
  EXPECT_EQ(versionDate("1.2.3"), "1.2.3");

  // One behind check: want says whether behind(current, latest) should report current as older
  // than latest.
  struct BehindCase {
    const char* current;
    const char* latest;
    bool want;
  };
  // The cases expect true only when latest's stamp is later. The same stamp with a different
  // prefix is false, as is "dev" or an empty text on either side. Texts with no "+" are compared
  // whole, so "1.2" is behind "1.3".
  for (BehindCase k : {BehindCase{"2765155+2026-07-29-12-23", "abc1234+2026-08-01-09-00", true},
                       {"abc1234+2026-08-01-09-00", "2765155+2026-07-29-12-23", false},
                       {"2765155+2026-07-29-12-23", "ffff000+2026-07-29-12-23", false},  // same stamp
                       {"dev", "abc1234+2026-08-01-09-00", false},
                       {"2765155+2026-07-29-12-23", "", false},
                       {"", "abc1234+2026-08-01-09-00", false},
                       {"1.2", "1.3", true},  // no "+": whole texts
                       {"1.3", "1.2", false}}) {
    EXPECT_EQ(behind(k.current, k.latest), k.want) << k.current << " vs " << k.latest;
  }

  struct ShortCase {
    const char* version;
    const char* want;
  };
  // A full stamp is cut to its day ("2765155+2026-07-29-12-23" gives "2026-07-29"), but
  // "abc+2026-07" is kept whole. Empty text becomes "unknown", and a long text with no "+" keeps
  // its first ten characters.
  for (ShortCase k : {ShortCase{"", "unknown"}, {"dev", "dev"}, {"2765155+2026-07-29-12-23", "2026-07-29"},
                      {"abc+2026-07", "abc+2026-07"}, {"1.2.3", "1.2.3"}, {"abcdefghijklmnop", "abcdefghij"}}) {
    EXPECT_EQ(shortVer(k.version), k.want) << k.version;
  }
}

// Starts a development hub for each test, seeded with the latest CLI and desktop versions. The
// first query, made before any control call, gets these values back.
class LatestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_unique<testing::DevHub>(
        std::vector<std::string>{"--latest-cli=abc1234+2026-08-01-09-00", "--latest-desktop=def5678+2026-08-02-10-30"});
    // Trust the hub's throw-away CA, as the system store would a real hub.
    for (const char* var : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
      // Any value the variable already has is kept so TearDown can put it back. Both variables are
      // cleared, so the only CA named afterwards is the hub's file set below.
      if (const char* v = std::getenv(var)) saved_.emplace_back(var, v);
      ::unsetenv(var);
    }
    ::setenv("SSL_CERT_FILE", hub_->caFile().c_str(), 1);
  }
  // Removes the hub's CA setting, then restores the saved values. A variable that was unset before
  // the test stays unset.
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    for (const auto& [var, value] : saved_) ::setenv(var.c_str(), value.c_str(), 1);
  }

  // The deadline bounds the whole request through the context, and the default of 6 s is longer
  // than any answer the hub is told to delay.
  Result<Latest> query(Duration deadline = 6s) {
    return queryLatestFrom(Context::background().withTimeout(deadline), hub_->httpsUrl());
  }
  // Posts sw to the hub's control path, which changes the next answer. The tests use the keys
  // body, status and delay_ms.
  void answer(const Json& sw) { hub_->control("/_control/latest-version", sw.dump()); }

  std::unique_ptr<testing::DevHub> hub_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(LatestTest, Answers) {
  auto got = query();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->cli, "abc1234+2026-08-01-09-00");
  EXPECT_EQ(got->desktop, "def5678+2026-08-02-10-30");

  struct Case {
    const char* name;
    Json sw;
    // When cli is nullptr the query must fail, and desktop then holds the text the error message
    // has to start with.
    const char* cli;      // nullptr: an error is expected
    const char* desktop;  // or the error text
  };
  for (const Case& k : {
           // A body with no desktop field leaves desktop empty. Data after the first object is
           // ignored, and keys match in any case, with unknown keys skipped.
           Case{"only cli", {{"body", R"({"cli":"x+2026-09-01-00-00"})"}}, "x+2026-09-01-00-00", ""},
           Case{"trailing data", {{"body", R"({"cli":"a","desktop":"b"} {"cli":"c"} junk)"}}, "a", "b"},
           Case{"key case", {{"body", R"({"CLI":"a","Desktop":"b","extra":1})"}}, "a", "b"},
           Case{"not found", {{"status", 404}}, nullptr, "status 404"},
           Case{"server error", {{"status", 500}, {"body", "{}"}}, nullptr, "status 500"},
           Case{"not JSON", {{"body", "<html>"}}, nullptr, "latest version: "},
           Case{"wrong type", {{"body", R"({"cli":5})"}}, nullptr, "latest version: field cli is not a string"},
       }) {
    answer(k.sw);
    auto r = query();
    if (k.cli) {
      ASSERT_TRUE(r) << k.name << ": " << r.error().message();
      EXPECT_EQ(r->cli, k.cli) << k.name;
      EXPECT_EQ(r->desktop, k.desktop) << k.name;
    } else {
      ASSERT_FALSE(r) << k.name;
      // rfind with position 0 can only match at the start, so a result of 0 means the message
      // begins with k.desktop.
      EXPECT_EQ(r.error().message().rfind(k.desktop, 0), 0u) << k.name << ": " << r.error().message();
    }
  }
  // A 404 is checked once more for its kind and code, which the message-prefix cases above do not
  // cover.
  answer({{"status", 404}});
  auto r = query();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::HttpStatus));
  EXPECT_EQ(r.error().code(), 404);
}

TEST_F(LatestTest, SlowAnswerEndsAtTheDeadline) {
  // The hub waits 5 s before answering, which is well past the 1 s deadline given to the query.
  answer({{"delay_ms", 5000}});
  auto r = query(1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Deadline)) << r.error().message();
}

TEST_F(LatestTest, UnreachableHub) {
  // Nothing is expected to listen on port 1 of the loopback address. Only failure is checked, not
  // its kind.
  auto r = queryLatestFrom(Context::background().withTimeout(6s), "https://127.0.0.1:1");
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace nolvane::desktop
