/*
 * Tests the agent's self-update. The first part covers progress drawing during a download,
 * manifest parsing and ed25519 signature checks with libsodium keys, release version and RFC 3339
 * expiry rules, base64, file hashing, address building, and the detached restart of the daemon. It
 * then runs updateProgram end to end against a development hub process on loopback. That hub
 * serves a release directory the tests rewrite, and each published manifest is signed with a key
 * pair made for the suite. A control endpoint flips failure switches and counts manifest,
 * signature and download requests. After any refusal, each case checks the error text, the printed
 * output, the counters, and that the old program stays and no .new file is left.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <fstream>
#include <string>
#include <thread>

#include "base/http_client.h"
#include "agent/update/install.h"
#include "agent/update/manifest.h"
#include "agent/update/progress.h"
#include "agent/update/update.h"
#include "base/fs.h"
#include "base/json.h"
#include "build_settings.h"

using namespace nolvane;
using namespace nolvane::agent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Counts non-overlapping matches by resuming the search after each one; the tests use it for
// multi-byte UTF-8 glyphs, so lengths are in bytes.
size_t countOf(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A FILE* whose text the test can read back.
struct MemOut {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  ~MemOut() {
    std::fclose(f);
    std::free(buf);
  }
  // buf and len are only current after a flush or close, hence the fflush before copying.
  std::string text() {
    std::fflush(f);
    return std::string(buf, len);
  }
};

// Each object holds a fresh ed25519 key pair. sign returns the 64-byte detached signature as raw
// bytes in a string.
struct KeyPair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  KeyPair() { crypto_sign_keypair(pk, sk); }
  std::string publicBase64() const { return encodeBase64(pk); }
  std::string sign(std::string_view data) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    return sig;
  }
};

// Two well-formed 64-digit lowercase hex values, used where only the form of a digest matters.
const std::string kShaA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kShaB = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

}  // namespace

TEST(Progress, LineWithKnownLength) {
  // Each line starts with \r so the next draw overwrites it on the terminal. The bar has 28 cells,
  // so 500 of 1000 bytes fills 14.
  std::string line = progressLine(500, 1000, 1.0);
  EXPECT_EQ(line, "\r[" + repeat("█", 14) + repeat("·", 14) + "]  50%  500 B / 1000 B  500 B/s   ");
  // Cells are counted as glyphs because each block and dot is several bytes of UTF-8.
  EXPECT_EQ(countOf(line, "█"), 14u);
  EXPECT_EQ(countOf(line, "·"), 14u);
  // More than announced stays a full bar at 100%; no time passed counts as 1 ms.
  EXPECT_EQ(progressLine(1500, 1000, 0), "\r[" + repeat("█", 28) + "] 100%  1.5 KB / 1000 B  1.4 MB/s   ");
  // Zero bytes fills no cell, and 1<<20 bytes prints as 1.0 MB. In the line above, 1500 B over the
  // 1 ms floor is 1,500,000 B/s, about 1.43 MiB/s, printed as 1.4 MB/s. 1500 B itself prints as
  // 1.5 KB.
  EXPECT_EQ(progressLine(0, 1 << 20, 2.0), "\r[" + repeat("·", 28) + "]   0%  0 B / 1.0 MB  0 B/s   ");
}

// A length of zero or below counts as unknown: no bar, only the byte count and the rate, e.g. 2048
// B over 2 s is 1.0 KB/s.
TEST(Progress, LineWithUnknownLength) {
  EXPECT_EQ(progressLine(2048, 0, 2.0), "\rdownloaded 2.0 KB  1.0 KB/s   ");
  EXPECT_EQ(progressLine(2048, -1, 2.0), "\rdownloaded 2.0 KB  1.0 KB/s   ");
}

// The first read draws a line. Later draws wait at least 100 ms, so a fast download draws once at
// the start and once in finish(), which shows a full bar and ends with a newline. The first draw
// follows the first 4-byte chunk: 4 of 10 bytes is 11.2 cells, shown as 11.
TEST(Progress, QuickDownloadStillEndsWithAFinalLine) {
  std::vector<std::string> chunks = {"aaaa", "bbbb", "cc"};
  size_t next = 0;
  MemOut out;
  ProgressReader p(
      [&](std::span<char> buf) -> Result<size_t> {
        // Returning 0 marks the end of the source.
        if (next == chunks.size()) return 0;
        const std::string& c = chunks[next++];
        std::copy(c.begin(), c.end(), buf.begin());
        return c.size();
      },
      10, Clock::now(), out.f);
  char buf[16];
  std::string got;
  for (;;) {
    auto n = p.read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "aaaabbbbcc");
  p.finish();
  std::string text = out.text();
  // Drawn on the first read, then (well within 100 ms) only by finish.
  EXPECT_EQ(countOf(text, "\r"), 2u);
  EXPECT_EQ(text.substr(0, text.find("]") + 1), "\r[" + repeat("█", 11) + repeat("·", 17) + "]");
  std::string last = text.substr(text.rfind('\r'));
  EXPECT_TRUE(last.starts_with("\r[" + repeat("█", 28) + "] 100%  10 B / 10 B  ")) << last;
  EXPECT_TRUE(last.ends_with("/s   \n")) << last;
}

// An error from the source comes back with its message and kind unchanged, not wrapped.
TEST(Progress, SourceErrorPassesThroughUnchanged) {
  MemOut out;
  ProgressReader p([](std::span<char>) -> Result<size_t> { return fail(Error("boom", ErrorKind::Closed)); }, 10,
                   Clock::now(), out.f);
  char buf[4];
  auto n = p.read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "boom");
  EXPECT_EQ(n.error().kind(), ErrorKind::Closed);
}

// The sha256 returned is that of the first entry whose name equals the asset name exactly, with
// keys matched regardless of case but an exact key beating a case variant. The result is empty
// when that first entry's digest is not 64 hex digits. It is also empty when the JSON is not an
// array, or an earlier entry is not an object or has a name that is not text. Digits come back as
// written, not lower-cased.
TEST(Manifest, FindEntry) {
  std::string upper = kShaA;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string me = "nolvane-linux-amd64";
  struct {
    const char* name;
    std::string manifest;
    std::string want;
  } cases[] = {
      {"plain entry", R"([{"name":"nolvane-linux-amd64","sha256":")" + kShaA + R"("}])", kShaA},
      {"upper-case digits kept as given", R"([{"name":"nolvane-linux-amd64","sha256":")" + upper + R"("}])", upper},
      {"keys in any letter case", R"([{"Name":"nolvane-linux-amd64","SHA256":")" + kShaA + R"("}])", kShaA},
      {"exact key wins over a case variant",
       R"([{"NAME":"other","name":"nolvane-linux-amd64","sha256":")" + kShaA + R"("}])", kShaA},
      {"unknown keys ignored", R"([{"size":5,"name":"nolvane-linux-amd64","sha256":")" + kShaA + R"("}])", kShaA},
      {"first of two entries counts",
       R"([{"name":"nolvane-linux-amd64","sha256":")" + kShaA + R"("},{"name":"nolvane-linux-amd64","sha256":")" +
           kShaB + R"("}])",
       kShaA},
      {"first entry not a hash refuses, not the second",
       R"([{"name":"nolvane-linux-amd64","sha256":"abc"},{"name":"nolvane-linux-amd64","sha256":")" + kShaB +
           R"("}])",
       ""},
      {"63 digits", R"([{"name":"nolvane-linux-amd64","sha256":")" + kShaA.substr(1) + R"("}])", ""},
      {"not hex", R"([{"name":"nolvane-linux-amd64","sha256":")" + kShaA.substr(1) + R"(g"}])", ""},
      {"no sha256", R"([{"name":"nolvane-linux-amd64"}])", ""},
      {"only another platform", R"([{"name":"nolvane-linux-arm64","sha256":")" + kShaA + R"("}])", ""},
      {"name compared with case", R"([{"name":"Nolvane-linux-amd64","sha256":")" + kShaA + R"("}])", ""},
      {"object, not array", R"({"name":"nolvane-linux-amd64","sha256":")" + kShaA + R"("})", ""},
      {"an entry that is no object", R"([1,{"name":"nolvane-linux-amd64","sha256":")" + kShaA + R"("}])", ""},
      {"a name that is no text", R"([{"name":7},{"name":"nolvane-linux-amd64","sha256":")" + kShaA + R"("}])", ""},
      {"not JSON", "nolvane-linux-amd64 " + kShaA, ""},
      {"empty", "", ""},
  };
  for (auto& c : cases) EXPECT_EQ(findManifestSha256(c.manifest, me), c.want) << c.name;
}

// Verification uses the decoded 32-byte key, with surrounding white space trimmed. A changed
// manifest, another key, or a short or empty signature all fail with the same message. A key of
// the wrong length, or one that is not base64, fails before verification with its own message.
TEST(Manifest, SignatureChecks) {
  KeyPair key, other;
  const std::string manifest = R"([{"name":"nolvane-linux-amd64","sha256":")" + kShaA + R"("}])";
  std::string sig = key.sign(manifest);
  std::string changed = manifest;
  // Flipping the lowest bit of one byte is enough to break the signature.
  changed[20] ^= 1;
  // The first 31 of the 32 key bytes: still valid base64, but one byte short.
  std::string short31 = encodeBase64(std::span<const unsigned char>(key.pk, 31));
  struct {
    const char* name;
    std::string manifest, sig, pubkey;
    std::string want;  // empty: accepted
  } cases[] = {
      {"good", manifest, sig, key.publicBase64(), ""},
      {"key with white space around it", manifest, sig, " \n" + key.publicBase64() + "\n", ""},
      {"one byte changed", changed, sig, key.publicBase64(), "ed25519.Verify rejected"},
      {"other key", manifest, sig, other.publicBase64(), "ed25519.Verify rejected"},
      {"short signature", manifest, sig.substr(0, 63), key.publicBase64(), "ed25519.Verify rejected"},
      {"empty signature", manifest, "", key.publicBase64(), "ed25519.Verify rejected"},
      {"31-byte key", manifest, sig, short31, "baked-in pubkey is 31 bytes, expected 32"},
      {"key not base64", manifest, sig, "not*base64",
       "decode baked-in pubkey: illegal base64 data at input byte 3"},
  };
  for (auto& c : cases) {
    auto st = verifyManifestSignature(c.manifest, c.sig, c.pubkey);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want) << c.name;
  }
}

// versionStamp returns what follows the first "+" only when it is exactly YYYY-MM-DD-HH-MM with a
// real date and time, and the revision before it is non-empty and has no space. A second "+",
// missing minutes, a trailing space, month 13, hour 24 or 29 February in a non-leap year all give
// empty.
TEST(Manifest, ReleaseVersionAndExpiryForms) {
  struct {
    const char* version;
    const char* stamp;
  } versions[] = {
      {"2765155+2026-07-29-12-23", "2026-07-29-12-23"},
      {"2765155+dirty+2026-07-29-12-23", ""},  // the stamp follows the first "+"
      {"+2026-07-29-12-23", ""},
      {"2765155", ""},
      {"2765155+2026-07-29", ""},
      {"2765155+2026-07-29-12-23 ", ""},
      {"2765155+2026-13-01-00-00", ""},
      {"2765155+2025-02-29-00-00", ""},
      {"2765155+2024-02-29-23-59", "2024-02-29-23-59"},
      {"2765155+2026-07-29-24-00", ""},
      {"27 5155+2026-07-29-12-23", ""},
      {"", ""},
  };
  for (auto& v : versions) EXPECT_EQ(versionStamp(v.version), v.stamp) << v.version;

  // Builds a SystemTime from civil date and time fields, taken as UTC.
  auto utc = [](int y, unsigned m, unsigned d, int h, int min, int sec) {
    using namespace std::chrono;
    return SystemTime(sys_days(year_month_day(year(y), month(m), day(d))) + hours(h) + minutes(min) + seconds(sec));
  };
  // Parsing needs the T separator, seconds, and Z or a ±HH:MM offset; lower-case t and z are
  // accepted. Fractions are dropped, a leap second 60 is folded into 59, and the offset is
  // applied, so 20:30+02:30 is 18:00 UTC. Invalid dates, trailing text and bare numbers are
  // refused.
  struct {
    const char* text;
    std::optional<SystemTime> want;
  } times[] = {
      {"2026-12-15T18:00:00Z", utc(2026, 12, 15, 18, 0, 0)},
      {"2026-12-15t18:00:00z", utc(2026, 12, 15, 18, 0, 0)},
      {"2026-12-15T20:30:00+02:30", utc(2026, 12, 15, 18, 0, 0)},
      {"2026-12-15T16:00:00-02:00", utc(2026, 12, 15, 18, 0, 0)},
      {"2026-12-15T18:00:00.999999Z", utc(2026, 12, 15, 18, 0, 0)},
      {"2016-12-31T23:59:60Z", utc(2016, 12, 31, 23, 59, 59)},
      {"2026-12-15 18:00:00Z", std::nullopt},
      {"2026-12-15T18:00:00", std::nullopt},
      {"2026-12-15T18:00Z", std::nullopt},
      {"2026-12-15T18:00:00.Z", std::nullopt},
      {"2026-12-15T18:00:00+0200", std::nullopt},
      {"2026-02-30T18:00:00Z", std::nullopt},
      {"2026-12-15T18:00:00Z trailing", std::nullopt},
      {"1734285600", std::nullopt},
  };
  for (auto& t : times) {
    auto got = parseRfc3339(t.text);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, t.want) << t.text;
  }
  EXPECT_EQ(formatRfc3339(utc(2026, 1, 2, 3, 4, 5)), "2026-01-02T03:04:05Z");
  // A year far ahead still parses to the exact instant.
  EXPECT_EQ(parseRfc3339("2999-01-01T00:00:00Z").value(), utc(2999, 1, 1, 0, 0, 0));

  // Expiry is exclusive: at the very second it is refused.
  const SystemTime now = utc(2026, 12, 15, 18, 0, 0);
  // The expiry must lie strictly after now. The entry's stamp must not be older than the running
  // build's: an equal stamp passes and one a minute older fails. A running version without a valid
  // stamp skips the comparison.
  ManifestEntry e{kShaA, "abc+2026-12-01-00-00", "2026-12-15T18:00:00Z"};
  EXPECT_FALSE(checkRelease(e, "a", "", now));
  e.expires = "2026-12-15T18:00:01Z";
  EXPECT_TRUE(checkRelease(e, "a", "", now));
  EXPECT_TRUE(checkRelease(e, "a", "def+2026-12-01-00-00", now));
  EXPECT_FALSE(checkRelease(e, "a", "def+2026-12-01-00-01", now));
  EXPECT_TRUE(checkRelease(e, "a", "def (developer build, not a release)", now));
}

// Only the standard alphabet with padding is accepted: an unpadded group and URL-safe characters
// fail. 0xfb 0xff encodes to "+/8=", which uses both special characters and one pad.
TEST(Manifest, Base64IsStandardWithPadding) {
  auto three = decodeBase64("AAEC");
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, std::string("\x00\x01\x02", 3));
  EXPECT_TRUE(decodeBase64("AAE="));
  EXPECT_FALSE(decodeBase64("AAE"));    // padding missing
  EXPECT_FALSE(decodeBase64("AA-_"));   // the URL alphabet is another encoding
  const unsigned char bytes[] = {0xfb, 0xff};
  EXPECT_EQ(encodeBase64(bytes), "+/8=");
}

// The expected values are the standard SHA-256 digests of "abc" and of empty input, in lowercase
// hex. A missing file reports its path with the system error text.
TEST(Manifest, FileSHA256) {
  std::string dir = fs::temp_directory_path() / ("nolvane-sha-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir + "/abc") << "abc";
  std::ofstream(dir + "/empty");
  EXPECT_EQ(*fileSha256(dir + "/abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*fileSha256(dir + "/empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = fileSha256(dir + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir + "/missing: no such file or directory");
  // sameHex ignores case but not length.
  EXPECT_TRUE(sameHex("ABCdef", "abcDEF"));
  EXPECT_FALSE(sameHex("abc", "abcd"));
  fs::remove_all(dir);
}

// Trailing slashes are trimmed before the fixed paths are added; the manifest lives under
// /download and releases under /downloads. The release address ends with ?v= and the first 12 hex
// digits of the expected digest.
TEST(Update, AddressesIgnoreTrailingSlashes) {
  for (std::string server : {"https://hub.example:8443", "https://hub.example:8443/", "https://hub.example:8443///"}) {
    EXPECT_EQ(manifestAddress(server), "https://hub.example:8443/download/manifest.json") << server;
    EXPECT_EQ(manifestSigAddress(server), "https://hub.example:8443/download/manifest.json.sig") << server;
    EXPECT_EQ(releaseAddress(server, "nolvane-linux-amd64", kShaA),
              "https://hub.example:8443/downloads/nolvane-linux-amd64?v=0123456789ab")
        << server;
  }
  EXPECT_EQ(assetName(), std::string("nolvane-linux-") + build::kArch);
}

// A shell script in the program's place echoes its arguments, the marker and token variables, its
// first stdin line, its session id and its pid into the log. The spawn must pass start and
// --conf-dir as one argument, set the marker to 1 over an inherited 0, and leave the token unset.
// It must also give empty stdin, append to the existing log, make the log 0644, and start a new
// session.
TEST(Update, FreshDaemonStartsDetachedWithStartAndTheMarker) {
  std::string dir = fs::temp_directory_path() / ("nolvane-respawn-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string program = dir + "/nolvane";
  std::string log = dir + "/nolvane.log";
  {
    std::ofstream(program) << "#!/bin/sh\n"
                              "read -r line || true\n"
                              "echo \"args=$* marker=$NOLVANE_DAEMONIZED token=[$NOLVANE_TOKEN] stdin=[$line] sid=$(ps -o sid= -p $$ | tr -d ' ') "
                              "pid=$$\"\n";
  }
  fs::permissions(program, fs::perms(0755));
  std::ofstream(log) << "earlier line\n";
  ::chmod(log.c_str(), 0600);
  ::setenv("NOLVANE_DAEMONIZED", "0", 1);  // an inherited marker must not shadow the new one
  ::setenv("NOLVANE_TOKEN", "secret-token", 1);  // the daemon never reads one, so never inherits it
  // The directory contains a space, so it must reach the program as one argument.
  auto st = spawnFreshDaemonForUpdate(program, "/srv/custom conf", log);
  ::unsetenv("NOLVANE_DAEMONIZED");
  ::unsetenv("NOLVANE_TOKEN");
  ASSERT_TRUE(st) << st.error().message();
  std::string text;
  // The daemon runs detached, so the log is polled every 50 ms for up to 5 s until the pid line
  // appears.
  for (int i = 0; i < 100 && text.find("pid=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(log);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_TRUE(text.starts_with("earlier line\nargs=start --conf-dir=/srv/custom conf marker=1 token=[] stdin=[] sid="))
      << text;
  // Its own session: the session id is its own pid.
  auto sid = text.substr(text.find("sid=") + 4, text.find(" pid=") - text.find("sid=") - 4);
  auto pid = text.substr(text.find("pid=") + 4);
  EXPECT_EQ(sid + "\n", pid);
  struct stat sb {};
  ASSERT_EQ(::stat(log.c_str(), &sb), 0);
  // The log started at 0600, and spawning must leave it at 0644.
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  fs::remove_all(dir);
}

TEST(Update, FreshDaemonReportsAnUnopenableLog) {
  // Opening the log fails before anything starts, and the error names the path.
  auto st = spawnFreshDaemonForUpdate("/bin/true", "/etc/nolvane", "/nonexistent-dir/nolvane.log");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open log: open /nonexistent-dir/nolvane.log: no such file or directory");
}

// ---- The whole update against the development hub on loopback ----

namespace {

#ifndef NOLVANE_DEVHUB_BINARY
#error "the build passes the development hub's path as NOLVANE_DEVHUB_BINARY"
#endif

// One development hub for the suite, serving the release directory.
class Hub {
 public:
  // releaseSeed: the nolvane-sign private key the hub re-signs with.
  explicit Hub(const std::string& releaseSeed) {
    // Each hub gets its own temporary directory for its state, the release directory and the key
    // file it signs with.
    char tmpl[] = "/tmp/nolvane-update-hub-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    releases_ = dir_ + "/releases";
    fs::create_directories(releases_);
    std::string key = dir_ + "/release.key";
    std::ofstream(key) << releaseSeed << "\n";
    ::chmod(key.c_str(), 0600);
    // The child sends stdout and stderr to hub.log, then execs the hub binary; _exit(127) runs
    // only if exec fails. The parent keeps the pid for the destructor.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
      int log = ::open((dir_ + "/hub.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      // Listening on port 0 lets the kernel pick a port, which the hub then reports in
      // state/ready.json.
      std::string d = "--dir=" + dir_ + "/state", r = "--releases=" + releases_, k = "--release-key=" + key;
      ::execl(NOLVANE_DEVHUB_BINARY, "nolvane-devhub", d.c_str(), "--listen=127.0.0.1:0", r.c_str(), k.c_str(),
              "--latest-cli=1.2.3", nullptr);
      ::_exit(127);
    }
    // Polls ready.json every 50 ms for up to 15 s. port_ stays 0 if the hub never gets ready, and
    // SetUp then fails and prints the hub log.
    for (int i = 0; i < 300 && port_ == 0; ++i) {
      std::this_thread::sleep_for(50ms);
      if (auto ready = readFile(dir_ + "/state/ready.json"))
        port_ = Json::parse(*ready, nullptr, false).value("http", 0);
    }
  }
  // SIGKILL followed by waitpid, so the process is reaped before its directory is removed.
  ~Hub() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& releases() const { return releases_; }
  std::string log() const { return readFile(dir_ + "/hub.log").value_or(""); }

  // Loopback control of the release switches.
  void setSwitches(const std::string& json) { ASSERT_EQ(post("/_control/releases", json), 200) << log(); }
  // A GET on the control path returns the request counters. Any failure, or an answer that is not
  // an object, yields an empty object, so value(key, 0) reads a missing counter as zero.
  Json counters() const {
    auto g = HttpResponse::open(Context::background(), url() + "/_control/releases");
    if (!g) return Json::object();
    Json j = Json::parse((*g)->readAll(1 << 16).value_or(""), nullptr, false);
    return j.is_object() ? j : Json::object();
  }
  // A plain libcurl POST that returns the HTTP status, or 0 when the request itself failed.
  long post(const std::string& path, const std::string& body) const {
    CURL* c = curl_easy_init();
    std::string u = url() + path;
    curl_easy_setopt(c, CURLOPT_URL, u.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    // The leading + turns the capture-free lambda into a plain function pointer, as
    // curl_easy_setopt takes it through varargs; it claims every byte so the body is discarded.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    return status;
  }

 private:
  std::string dir_, releases_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The cast to unsigned char keeps toupper defined for every byte value.
std::string upperHex(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Shares one Hub and one KeyPair across the suite; each test gets its own program directory.
class UpdateAgainstHub : public ::testing::Test {
 protected:
  // The hub needs the signing seed before it starts, so the key pair is created first.
  static void SetUpTestSuite() {
    key_ = new KeyPair();
    // nolvane-sign's key file holds the 32-byte seed, the first half of
    // libsodium's secret key.
    hub_ = new Hub(encodeBase64(std::span<const unsigned char>(key_->sk, 32)));
  }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
    delete key_;
    key_ = nullptr;
  }

  // Every test starts with all switches cleared, a fresh program file holding the old build at
  // 0755, and the normal release published.
  void SetUp() override {
    ASSERT_NE(hub_->port(), 0) << "development hub did not start:\n" << hub_->log();
    hub_->setSwitches("{}");
    char tmpl[] = "/tmp/nolvane-update-bin-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    bin_ = tmpl;
    program_ = bin_ + "/nolvane";
    writeFile(program_, oldBuild_, 0755);
    // Over 200,000 bytes, so the download is long enough to draw progress; the pid also goes into
    // the content.
    newBuild_ = "new agent build " + std::to_string(::getpid()) + std::string(200000, 'n');
    publishNormal();
  }
  // One manifest entry, by default of a current release newer than ours.
  static std::string entry(const std::string& name, const std::string& sha, const std::string& version = kNewVersion,
                           const std::string& expires = inDays(30)) {
    // An empty version or expiry leaves that key out entirely, which the replay tests rely on.
    Json e = {{"name", name}, {"sha256", sha}};
    if (!version.empty()) e["version"] = version;
    if (!expires.empty()) e["expires"] = expires;
    return e.dump();
  }
  // An expiry this many days after the current wall clock, so the default entry has not expired.
  static std::string inDays(int days) {
    return formatRfc3339(wallClockNow() + std::chrono::days(days));
  }
  // The amd64 entry matches the served build; the arm64 entry is another platform's, which the
  // lookup must skip.
  void publishNormal() {
    publish("[" + entry("nolvane-linux-amd64", bytesSha256(newBuild_)) + "," +
            entry("nolvane-linux-arm64", bytesSha256("arm build")) + "]");
  }
  void TearDown() override { fs::remove_all(bin_); }

  static void writeFile(const std::string& path, const std::string& data, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    ::chmod(path.c_str(), mode);
  }

  // Writes the release directory: this manifest, its signature by the test
  // key and the new build.
  void publish(const std::string& manifest) {
    // The signature file holds the base64 of the 64-byte detached signature plus a newline. The
    // amd64 build is rewritten each time, so every publish serves the same binary.
    writeFile(hub_->releases() + "/manifest.json", manifest, 0644);
    writeFile(hub_->releases() + "/manifest.json.sig", encodeBase64(std::span<const unsigned char>(
                                                           reinterpret_cast<const unsigned char*>(key_->sign(manifest).data()), 64)) + "\n",
              0644);
    writeFile(hub_->releases() + "/nolvane-linux-amd64", newBuild_, 0755);
  }

  struct Outcome {
    Status status;
    std::string told;
  };
  // Runs updateProgram against the hub with a trailing slash on the server address, installFile as
  // installer and the test key when withKey is set. adjust may change any setting first, and
  // everything printed is returned in told.
  Outcome update(bool insecure, bool withKey, const Context& ctx = Context::background(),
                 const std::function<void(UpdateSettings&)>& adjust = {}) {
    MemOut out;
    UpdateSettings s;
    s.server = hub_->url() + "/";
    s.insecure = insecure;
    s.signingPubKey = withKey ? key_->publicBase64() : "";
    s.programPath = program_;
    s.assetName = "nolvane-linux-amd64";
    s.runningVersion = kRunningVersion;
    s.install = installFile;
    s.out = out.f;
    if (adjust) adjust(s);
    Status st = updateProgram(ctx, s);
    return {st, out.text()};
  }
  std::string programText() const { return readFile(program_).value_or("<missing>"); }
  // symlink_status makes a dangling .new link count as left over too.
  bool leftoverDownload() const { return fs::exists(fs::symlink_status(program_ + ".new")); }

  static Hub* hub_;
  static KeyPair* key_;
  // Both have the <rev>+YYYY-MM-DD-HH-MM form, and the new one has the later stamp, so the default
  // release is an upgrade.
  static constexpr const char* kRunningVersion = "9f8e7d6+2026-06-01-12-00";
  static constexpr const char* kNewVersion = "1a2b3c4+2026-07-01-08-30";
  std::string bin_, program_;
  const std::string oldBuild_ = "old agent build";
  std::string newBuild_;
};

Hub* UpdateAgainstHub::hub_ = nullptr;
KeyPair* UpdateAgainstHub::key_ = nullptr;

// The exact text expected first in the output whenever --insecure is set.
const char* kWarnInsecure =
    "nolvane update: --insecure given — SKIPPING manifest signature check.\n"
    "                Only safe over HTTPS to a hub you trust. SHA-256 of the\n"
    "                downloaded binary is still verified against the manifest.\n";

}  // namespace

// Passes text on to another stream and notes, at every write (the progress
// line is drawn while the download runs), the mode of a file.
class ModeSpy {
 public:
  // fopencookie routes each write through this callback, which records the permission bits of
  // path_ when the file exists and then forwards the bytes. Unbuffered mode turns each progress
  // draw into its own write, so the mode is sampled while the download runs.
  ModeSpy(std::FILE* inner, std::string path) : inner_(inner), path_(std::move(path)) {
    cookie_io_functions_t io{};
    io.write = [](void* self, const char* buf, size_t n) -> ssize_t {
      auto* spy = static_cast<ModeSpy*>(self);
      struct stat st {};
      if (::stat(spy->path_.c_str(), &st) == 0) spy->modes.insert(st.st_mode & 07777);
      return static_cast<ssize_t>(std::fwrite(buf, 1, n, spy->inner_));
    };
    f = fopencookie(this, "w", io);
    std::setvbuf(f, nullptr, _IONBF, 0);
  }
  ~ModeSpy() { std::fclose(f); }
  std::FILE* f;
  std::set<unsigned> modes;

 private:
  std::FILE* inner_;
  std::string path_;
};

// The spy sees the .new file only at 0600 during the download, while the installer sees it at
// 0755, so execute permission comes only after the hash matched. A second run finds the program
// equal to the release and changes nothing.
TEST_F(UpdateAgainstHub, SignedReleaseInstalls) {
  std::unique_ptr<ModeSpy> spy;
  unsigned installedMode = 0;
  auto r = update(false, true, Context::background(), [&](UpdateSettings& s) {
    spy = std::make_unique<ModeSpy>(s.out, program_ + ".new");
    s.out = spy->f;
    // Wraps installFile to read the download's mode at the moment of install.
    s.install = [&](const std::string& download, const std::string& program) {
      struct stat st {};
      if (::stat(download.c_str(), &st) == 0) installedMode = st.st_mode & 07777;
      return installFile(download, program);
    };
  });
  ASSERT_TRUE(r.status) << r.status.error().message() << "\n" << r.told;
  // Private while it downloads, executable only once its hash matched.
  EXPECT_EQ(spy->modes, std::set<unsigned>{0600});
  EXPECT_EQ(installedMode, 0755u);
  EXPECT_TRUE(programText() == newBuild_);
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(leftoverDownload());
  std::string sha = bytesSha256(newBuild_);
  // The first progress line follows the fetching line directly, and the result line quotes the
  // first 12 hex digits of the digest.
  EXPECT_TRUE(r.told.starts_with("nolvane: fetching " + hub_->url() + "/downloads/nolvane-linux-amd64?v=" +
                                 sha.substr(0, 12) + "\n\r["))
      << r.told;
  EXPECT_TRUE(r.told.ends_with("\nnolvane: installed to " + program_ + " (sha256 " + sha.substr(0, 12) +
                               "… verified against manifest)\n"))
      << r.told;
  // The progress line ended at a full bar before the result line.
  EXPECT_NE(r.told.find("] 100%  195.3 KB / 195.3 KB"), std::string::npos) << r.told;

  // Run again: the program file now is the release.
  auto again = update(false, true);
  ASSERT_TRUE(again.status);
  EXPECT_EQ(again.told, "nolvane: already up to date (sha256 match) — nothing changed\n");
}

TEST_F(UpdateAgainstHub, RefusalsLeaveTheProgramAlone) {
  std::string badSha = [&] {
    std::string b = newBuild_;
    // Flipping the last bit gives the digest expected of the build served under the wrong_binary
    // switch.
    b.back() ^= 1;
    return bytesSha256(b);
  }();
  std::string mismatch = "sha256 mismatch — downloaded " + badSha.substr(0, 12) + " but manifest expected " +
                         bytesSha256(newBuild_).substr(0, 12) +
                         "; aborting install (Cloudflare may be holding a stale binary — retry in 60s)";
  const std::string noKey =
      "this binary has no signing pubkey baked in — refusing to self-update without signature verification (re-run "
      "with --insecure to accept SHA-256-only over a hub you trust, or reinstall a signed release)";
  const std::string notVerified = "manifest signature did NOT verify — possible hub compromise; refusing: ed25519.Verify rejected";
  const std::string noEntry = "manifest has no entry for nolvane-linux-amd64 — refusing to install unverified binary";
  struct {
    const char* name;
    std::string switches;
    std::string manifest;  // empty: the normal release
    bool insecure, withKey;
    std::string wantErr;
    std::string wantTold;  // exact, when not empty
    int wantSignatureFetches, wantDownloads;
  } cases[] = {
      {"manifest changed by one byte", R"({"tamper_manifest":true})", "", false, true, notVerified, "", 1, 0},
      {"signature by another key", R"({"wrong_signature":true})", "", false, true, notVerified, "", 1, 0},
      {"no signature served", R"({"no_signature":true})", "", false, true,
       "manifest signature fetch failed (refusing unsigned update): signature HTTP 404",
       "nolvane update: this binary was built expecting a signed manifest,\n"
       "                but the hub didn't serve one. If you trust the hub\n"
       "                (and the connection over HTTPS), re-run with --insecure\n"
       "                to fall back to SHA-only verification. Long-term fix:\n"
       "                set up offline signing (see cmd/nolvane-sign).\n",
       1, 0},
      {"no key and no --insecure refuses before downloading", "{}", "", false, false, noKey, "", 0, 0},
      {"wrong binary with a verified manifest", R"({"wrong_binary":true})", "", false, true, mismatch, "", 1, 1},
      {"--insecure still checks the hash", R"({"wrong_binary":true,"no_signature":true})", "", true, true, mismatch,
       "", 0, 1},
      {"--insecure over a tampered manifest fails the hash", R"({"tamper_manifest":true})", "", true, false,
       "sha256 mismatch — downloaded " + bytesSha256(newBuild_).substr(0, 12) + " but manifest expected " +
           [&] {
             // Under --insecure the tampered manifest is read without a signature check, so its
             // digest, whose first digit differs, is what the download is compared with.
             std::string s = bytesSha256(newBuild_);
             s[0] = s[0] == '0' ? '1' : '0';
             return s.substr(0, 12);
           }() +
           "; aborting install (Cloudflare may be holding a stale binary — retry in 60s)",
       "", 0, 1},
      {"only another platform listed", "{}",
       R"([{"name":"nolvane-linux-arm64","sha256":")" + bytesSha256(newBuild_) + R"("}])", false, true, noEntry, "",
       1, 0},
      {"entry whose hash is no SHA-256", "{}",
       R"([{"name":"nolvane-linux-amd64","sha256":")" + bytesSha256(newBuild_).substr(0, 40) + R"("}])", false,
       true, noEntry, "", 1, 0},
      {"release file answers 500", R"({"download_status":500})", "", false, true, "download: HTTP 500", "", 1, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.manifest.empty()) publish(c.manifest);
    hub_->setSwitches(c.switches);
    Json before = hub_->counters();
    auto r = update(c.insecure, c.withKey);
    Json after = hub_->counters();
    ASSERT_FALSE(r.status) << r.told;
    EXPECT_EQ(r.status.error().message(), c.wantErr);
    if (!c.wantTold.empty()) {
      EXPECT_EQ(r.told, c.wantTold);
    }
    EXPECT_EQ(r.told.starts_with(kWarnInsecure), c.insecure) << r.told;
    EXPECT_EQ(after.value("manifest", 0) - before.value("manifest", 0), 1);
    EXPECT_EQ(after.value("signature", 0) - before.value("signature", 0), c.wantSignatureFetches);
    EXPECT_EQ(after.value("downloads", 0) - before.value("downloads", 0), c.wantDownloads);
    EXPECT_EQ(programText(), oldBuild_);
    EXPECT_FALSE(leftoverDownload());
    // Restores the normal release so the next case starts from it.
    if (!c.manifest.empty()) publishNormal();
  }
}

// With --insecure no signature is fetched, even with a key configured, yet the download is still
// hashed and installed.
TEST_F(UpdateAgainstHub, InsecureSkipsTheSignatureAndChecksTheHash) {
  hub_->setSwitches(R"({"no_signature":true})");
  for (bool withKey : {false, true}) {
    SCOPED_TRACE(withKey ? "key configured" : "no key");
    // The program is reset each round so both rounds must install.
    writeFile(program_, oldBuild_, 0755);
    Json before = hub_->counters();
    auto r = update(true, withKey);
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_TRUE(r.told.starts_with(kWarnInsecure)) << r.told;
    EXPECT_EQ(hub_->counters().value("signature", 0), before.value("signature", 0));
    EXPECT_TRUE(programText() == newBuild_);
  }
}

// An upper-case digest still matches the running program's lowercase hash, so nothing is
// downloaded.
TEST_F(UpdateAgainstHub, UpperCaseEntryOfTheRunningFileIsUpToDate) {
  publish("[" + entry("nolvane-linux-amd64", upperHex(bytesSha256(oldBuild_)), kRunningVersion) + "]");
  Json before = hub_->counters();
  auto r = update(false, true);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.told, "nolvane: already up to date (sha256 match) — nothing changed\n");
  EXPECT_EQ(hub_->counters().value("downloads", 0), before.value("downloads", 0));
  EXPECT_EQ(programText(), oldBuild_);
}

// The hub delays the download by 3 s. A second thread polls the counters every 20 ms, for up to 5
// s, and cancels once the download request arrives, so the cancel lands mid-download. The error
// has kind Cancelled, and the partial .new file is removed.
TEST_F(UpdateAgainstHub, CancelDuringDownloadLeavesNothingBehind) {
  hub_->setSwitches(R"({"download_delay_ms":3000})");
  Context ctx = Context::background().withCancel();
  Json before = hub_->counters();
  std::thread canceller([&] {
    // Cancel once the hub has the download request.
    for (int i = 0; i < 250 && hub_->counters().value("downloads", 0) == before.value("downloads", 0); ++i)
      std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto r = update(false, true, ctx);
  canceller.join();
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(r.status.error().message(), "download: context canceled");
  EXPECT_EQ(hub_->counters().value("downloads", 0) - before.value("downloads", 0), 1);
  EXPECT_EQ(programText(), oldBuild_);
  EXPECT_FALSE(leftoverDownload());
}

// A ".new" left in place (here a link to another file) is replaced, never
// written through.
TEST_F(UpdateAgainstHub, LeftoverDownloadFileIsNotWrittenThrough) {
  // A symlink named .new points at another file. The update must replace the link rather than
  // write through it, leaving the target's content as it was.
  std::string victim = bin_ + "/victim";
  writeFile(victim, "keep me", 0644);
  fs::create_symlink(victim, program_ + ".new");
  auto r = update(false, true);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(readFile(victim).value_or(""), "keep me");
  EXPECT_TRUE(programText() == newBuild_);
  EXPECT_FALSE(leftoverDownload());
}

// Nothing listens on loopback port 1, so the manifest fetch fails and the message names the URL
// before the transport error.
TEST_F(UpdateAgainstHub, UnreachableHubRefuses) {
  UpdateSettings s;
  s.server = "http://127.0.0.1:1";
  s.signingPubKey = key_->publicBase64();
  s.programPath = program_;
  s.assetName = "nolvane-linux-amd64";
  s.install = installFile;
  MemOut out;
  s.out = out.f;
  auto st = updateProgram(Context::background(), s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "manifest fetch failed (refusing to install unverified binary): GET \"http://127.0.0.1:1/download/manifest.json\": "))
      << st.error().message();
  EXPECT_EQ(programText(), oldBuild_);
}

TEST_F(UpdateAgainstHub, LatestVersionAnswer) {
  // The first answer carries the --latest-cli value the hub was started with, and a POST to the
  // control endpoint changes it.
  auto g = HttpResponse::open(Context::background(), hub_->url() + "/api/latest-version");
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->status(), 200);
  EXPECT_EQ(Json::parse(*(*g)->readAll(4096)), Json({{"cli", "1.2.3"}, {"desktop", ""}}));
  EXPECT_EQ(hub_->post("/_control/latest-version", R"({"cli":"2.0.0+2026-08-01-09-00","desktop":"1.1"})"), 200);
  g = HttpResponse::open(Context::background(), hub_->url() + "/api/latest-version");
  ASSERT_TRUE(g);
  EXPECT_EQ(Json::parse(*(*g)->readAll(4096)), Json({{"cli", "2.0.0+2026-08-01-09-00"}, {"desktop", "1.1"}}));
  // Release names that leave the directory are not served.
  g = HttpResponse::open(Context::background(), hub_->url() + "/downloads/..%2fstate%2fhub.key");
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->status(), 404);
}

// A verified manifest is authentic, not fresh: an old one replayed by
// whoever answers for the hub is refused before anything is downloaded.
TEST_F(UpdateAgainstHub, ReplayedOrUnversionedManifestsAreRefused) {
  // Every case passes the signature check and stops before any download, printing nothing. The
  // refusals are an expired manifest, a version older than the running build, an entry missing
  // version or expiry, a version of another form, and an expiry that is not a time.
  const std::string sha = bytesSha256(newBuild_);
  const std::string missing =
      "manifest entry for nolvane-linux-amd64 carries no release \"version\" and \"expires\" — refusing: without them "
      "an old, correctly signed manifest could be replayed (re-sign the release with a current nolvane-sign, or "
      "re-run with --insecure)";
  struct {
    const char* name;
    std::string switches;
    std::string manifest;  // empty: the normal release
    std::string wantErr;   // the whole message, or its start when wantPrefix
    bool wantPrefix = false;
  } cases[] = {
      {"expired", R"({"expired_manifest":true})", "", "manifest expired at ", true},
      {"older than the running build", R"({"manifest_version":"0000001+2026-06-01-11-59"})", "",
       R"(manifest offers version "0000001+2026-06-01-11-59", older than this build's "9f8e7d6+2026-06-01-12-00" — refusing to downgrade)"},
      {"older and expired", R"({"manifest_version":"0000001+2025-01-01-00-00","expired_manifest":true})", "",
       "manifest expired at ", true},
      {"made before the fields existed", R"({"legacy_manifest":true})", "", missing},
      {"version only", "{}", "[" + entry("nolvane-linux-amd64", sha, kNewVersion, "") + "]", missing},
      {"expiry only", "{}", "[" + entry("nolvane-linux-amd64", sha, "", inDays(30)) + "]", missing},
      {"version of another form", R"({"manifest_version":"v2.0"})", "",
       R"(manifest version "v2.0" is not of the form <rev>+YYYY-MM-DD-HH-MM — refusing)"},
      {"expiry that is no time", "{}", "[" + entry("nolvane-linux-amd64", sha, kNewVersion, "next month") + "]",
       R"(manifest expiry: "next month" is not an RFC 3339 time)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.manifest.empty()) publish(c.manifest);
    hub_->setSwitches(c.switches);
    Json before = hub_->counters();
    auto r = update(false, true);
    Json after = hub_->counters();
    ASSERT_FALSE(r.status) << r.told;
    if (c.wantPrefix)
      EXPECT_TRUE(r.status.error().message().starts_with(c.wantErr)) << r.status.error().message();
    else
      EXPECT_EQ(r.status.error().message(), c.wantErr);
    EXPECT_EQ(after.value("signature", 0) - before.value("signature", 0), 1);
    EXPECT_EQ(after.value("downloads", 0) - before.value("downloads", 0), 0);
    EXPECT_EQ(r.told, "");
    EXPECT_EQ(programText(), oldBuild_);
    EXPECT_FALSE(leftoverDownload());
    if (!c.manifest.empty()) publishNormal();
  }
  // The expired message also says why expiry matters.
  hub_->setSwitches(R"({"expired_manifest":true})");
  auto expired = update(false, true);
  ASSERT_FALSE(expired.status);
  EXPECT_NE(expired.status.error().message().find(
                " — refusing: an expired manifest may be a replayed one; the hub must publish a freshly signed manifest"),
            std::string::npos)
      << expired.status.error().message();
  // A signed manifest whose fields were changed after signing is refused by
  // its signature, not read.
  hub_->setSwitches(R"({"tamper_manifest":true,"manifest_version":"0000001+2030-01-01-00-00"})");
  auto tampered = update(false, true);
  ASSERT_FALSE(tampered.status);
  EXPECT_EQ(tampered.status.error().message(),
            "manifest signature did NOT verify — possible hub compromise; refusing: ed25519.Verify rejected");
}

// A stamp equal to the running build's passes, an empty running version skips the age check, and
// --insecure skips both the age and the field checks.
TEST_F(UpdateAgainstHub, CurrentReleasesPassTheChecks) {
  struct {
    const char* name;
    std::string switches;
    bool insecure;
    std::string runningVersion;
  } cases[] = {
      {"same build time as ours", R"({"manifest_version":"0ddba11+2026-06-01-12-00"})", false, kRunningVersion},
      {"a developer build has no version to compare", R"({"manifest_version":"0000001+2020-01-01-00-00"})", false,
       ""},
      {"--insecure skips the checks: expired and older", R"({"manifest_version":"0000001+2020-01-01-00-00","expired_manifest":true})",
       true, kRunningVersion},
      {"--insecure skips the checks: no fields", R"({"legacy_manifest":true})", true, kRunningVersion},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The program is reset each case so every case must install.
    writeFile(program_, oldBuild_, 0755);
    hub_->setSwitches(c.switches);
    auto r = update(c.insecure, true, Context::background(),
                    [&](UpdateSettings& s) { s.runningVersion = c.runningVersion; });
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_TRUE(programText() == newBuild_);
  }
}

// A limit of 100,000 bytes prints as 97.7 KB (100,000 / 1024). An announced length over it is
// refused before writing, and a chunked download is refused while writing. A limit equal to the
// size installs, so the cap is inclusive.
TEST_F(UpdateAgainstHub, DownloadSizeIsCapped) {
  const int64_t limit = 100000;  // the release is about 195 KB
  struct {
    const char* name;
    std::string switches;
    std::string wantErr;
  } cases[] = {
      {"announced length over the cap", "{}",
       "download: the hub announces " + std::to_string(newBuild_.size()) +
           " bytes, more than the 97.7 KB a release may have"},
      {"no announced length", R"({"download_chunked":true})",
       "write " + program_ + ".new: the release is larger than the 97.7 KB a release may have"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->setSwitches(c.switches);
    auto r = update(false, true, Context::background(), [&](UpdateSettings& s) { s.downloadLimit = limit; });
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.wantErr);
    EXPECT_EQ(programText(), oldBuild_);
    EXPECT_FALSE(leftoverDownload());
  }
  // At the cap exactly, and without an announced length, it installs.
  auto r = update(false, true, Context::background(),
                  [&](UpdateSettings& s) { s.downloadLimit = static_cast<int64_t>(newBuild_.size()); });
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_TRUE(programText() == newBuild_);
}

// A program started while a download is open must not inherit its socket.
TEST_F(UpdateAgainstHub, DownloadSocketsAreCloseOnExec) {
  // Keeps a download response open, then walks /proc/self/fd counting IPv4 and IPv6 stream
  // sockets; SO_DOMAIN fails on descriptors that are not sockets, which are skipped. Exactly one
  // TCP socket should be open, and it must carry FD_CLOEXEC.
  auto g = HttpResponse::open(Context::background(),
                         releaseAddress(hub_->url(), "nolvane-linux-amd64", bytesSha256(newBuild_)));
  ASSERT_TRUE(g) << g.error().message();
  int tcp = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    int n = std::stoi(fd.path().filename().string());
    int domain = 0, type = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(n, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) continue;
    len = sizeof type;
    ::getsockopt(n, SOL_SOCKET, SO_TYPE, &type, &len);
    if ((domain != AF_INET && domain != AF_INET6) || type != SOCK_STREAM) continue;
    ++tcp;
    EXPECT_TRUE(::fcntl(n, F_GETFD) & FD_CLOEXEC) << "socket " << n;
  }
  EXPECT_EQ(tcp, 1);
}
