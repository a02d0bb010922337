/*
 * Drives the release-signing command line end to end through sign::runSignTool, with its output
 * and error streams captured in memory. It checks the files the tool writes using the agent's own
 * manifest parsing, release check and signature verification. The fixture gives each test a fresh
 * temporary directory and removes it afterwards. run() turns one argument vector into an exit
 * status plus captured text, and file() writes an input file. The tests cover keygen, pubkey,
 * manifest and sign in the order a release uses them, the manifest flags, and every refusal sign
 * makes before writing a signature.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/update/manifest.h"
#include "base/format.h"
#include "base/fs.h"
#include "sign.h"

using namespace nolvane;
namespace fs = std::filesystem;

namespace {

// Each test gets its own scratch directory, so key and manifest paths never collide between tests
// or between runs.
class SignTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array and
    // not a string literal; a null return fails the test before dir_ is set.
    char tmpl[] = "/tmp/nolvane-sign-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all also deletes the generated key files, so no secret outlives the test.
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the tool's command line; returns status, standard output, standard error.
  struct Run {
    int status;
    std::string out, err;
  };
  // open_memstream allocates the buffers and updates ob/ol and eb/el on flush or close, so both
  // streams are closed before the strings are built and the buffers are freed with free.
  Run run(std::vector<std::string> args) {
    char *ob = nullptr, *eb = nullptr;
    size_t ol = 0, el = 0;
    std::FILE* out = open_memstream(&ob, &ol);
    std::FILE* err = open_memstream(&eb, &el);
    int status = sign::runSignTool(args, out, err);
    std::fclose(out);
    std::fclose(err);
    // The recorded lengths are used instead of strlen, so output containing NUL bytes is kept
    // whole.
    Run r{status, std::string(ob, ol), std::string(eb, el)};
    std::free(ob);
    std::free(eb);
    return r;
  }
  // Truncates any existing file of that name; the refusal test relies on this to reuse
  // manifest.json for every case.
  std::string file(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // readFile's result is dereferenced without a check, so this is only called on paths the test
  // expects to exist.
  static std::string read(const std::string& p) { return *readFile(p); }

  std::string dir_;
};

}  // namespace

TEST_F(SignTool, ReleaseRoundTripVerifiesInTheAgent) {
  std::string key = dir_ + "/release.key";
  ::umask(0);  // the key's mode must not depend on the caller's umask
  // With umask 0 the file mode is exactly what the tool requests, so the 0600 check proves the
  // tool sets the mode itself.
  Run kg = run({"keygen", key});
  ::umask(022);
  ASSERT_EQ(kg.status, 0) << kg.err;
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // st_mode also carries file-type bits; masking with 07777 keeps only the permission, setuid,
  // setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string pub = trimSpace(kg.out);
  // keygen prints the public key in base64 on standard output, and it must decode to 32 bytes.
  ASSERT_EQ(decodeBase64(pub)->size(), 32u);
  std::string secret = trimSpace(read(key));
  // The key file's contents must appear in neither stream, so captured build logs never carry the
  // secret.
  EXPECT_EQ(kg.out.find(secret), std::string::npos);
  EXPECT_EQ(kg.err.find(secret), std::string::npos);
  // Standard error carries the compiler define that builds this public key into the agent.
  EXPECT_NE(kg.err.find("-DNOLVANE_SIGNING_PUBKEY=" + pub), std::string::npos);

  Run pk = run({"pubkey", key});
  EXPECT_EQ(pk.status, 0);
  EXPECT_EQ(pk.out, pub + "\n");

  // The two binaries have different contents and so different hashes, which means an entry paired
  // with the wrong file would fail the hash checks below.
  std::string amd = file("nolvane-linux-amd64", "agent build one");
  std::string arm = file("nolvane-linux-arm64", "agent build two");
  std::string manifest = dir_ + "/manifest.json";
  const std::string version = "2765155+2026-07-29-12-23";
  // Two clock readings bracket the run, so the expiry can be checked without knowing when the tool
  // read the clock: it must fall between before + 30 days and after + 30 days.
  auto before = agent::wallClockNow();
  Run mf = run({"manifest", "--version=" + version, manifest, amd, arm});
  auto after = agent::wallClockNow();
  ASSERT_EQ(mf.status, 0) << mf.err;
  std::string text = read(manifest);
  // The expected hashes come from the agent's own helper, so tool and agent must agree on both the
  // hash and the manifest layout.
  EXPECT_EQ(agent::findManifestSha256(text, "nolvane-linux-amd64"), *agent::fileSha256(amd));
  EXPECT_EQ(agent::findManifestSha256(text, "nolvane-linux-arm64"), *agent::fileSha256(arm));
  // Every entry carries the release and its expiry, 30 days ahead by default.
  for (const char* name : {"nolvane-linux-amd64", "nolvane-linux-arm64"}) {
    auto entry = agent::findManifestEntry(text, name);
    ASSERT_TRUE(entry) << name;
    EXPECT_EQ(entry->version, version);
    auto expires = agent::parseRfc3339(entry->expires);
    ASSERT_TRUE(expires) << entry->expires;
    EXPECT_GE(*expires, before + std::chrono::days(30));
    EXPECT_LE(*expires, after + std::chrono::days(30));
    // Each entry must pass the agent's release check, as made by an agent at version
    // 1111111+2026-07-01-00-00 at the later clock reading.
    EXPECT_TRUE(agent::checkRelease(*entry, name, "1111111+2026-07-01-00-00", after));
  }
  EXPECT_NE(mf.err.find("version " + version + ", valid until "), std::string::npos) << mf.err;

  Run sg = run({"sign", key, manifest});
  ASSERT_EQ(sg.status, 0) << sg.err;
  EXPECT_EQ(sg.out.find(secret), std::string::npos);
  EXPECT_EQ(sg.err.find(secret), std::string::npos);
  // The signature is written next to the manifest with ".sig" appended; its text may end in
  // whitespace, hence trimSpace before decoding.
  std::string sigText = read(manifest + ".sig");
  auto sig = decodeBase64(trimSpace(sigText));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(agent::verifyManifestSignature(text, *sig, pub));
  std::string changed = text;
  // Flipping one bit of one middle byte must make verification fail, showing the signature covers
  // the manifest bytes exactly as written.
  changed[changed.size() / 2] ^= 1;
  EXPECT_FALSE(agent::verifyManifestSignature(changed, *sig, pub));
}

TEST_F(SignTool, ManifestLifetimeAndVersionFlags) {
  std::string bin = file("nolvane-linux-amd64", "agent build");
  std::string manifest = dir_ + "/manifest.json";
  auto now = agent::wallClockNow();
  // The flags follow the manifest path here but come first in the round-trip test, so flags may
  // sit among the positional arguments.
  ASSERT_EQ(run({"manifest", manifest, "--valid-days=2", "--version=abc+2026-01-02-03-04", bin}).status, 0);
  auto entry = agent::findManifestEntry(read(manifest), "nolvane-linux-amd64");
  ASSERT_TRUE(entry);
  auto expires = agent::parseRfc3339(entry->expires);
  ASSERT_TRUE(expires);
  // Five seconds either side of two days allows for the gap between reading now and the tool
  // reading its own clock.
  EXPECT_LE(*expires - now, std::chrono::days(2) + std::chrono::seconds(5));
  EXPECT_GE(*expires - now, std::chrono::days(2) - std::chrono::seconds(5));

  struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string errStart;
  } cases[] = {
      {"no version", {"manifest", manifest, bin}, 2,
       "nolvane-sign: manifest needs --version=<rev>+YYYY-MM-DD-HH-MM, the release's version\n"},
      {"version of another form", {"manifest", "--version=1.2.3", manifest, bin}, 1,
       "nolvane-sign: version \"1.2.3\" is not of the form <rev>+YYYY-MM-DD-HH-MM\n"},
      {"zero days", {"manifest", "--version=a+2026-01-02-03-04", "--valid-days=0", manifest, bin}, 2,
       "nolvane-sign: --valid-days wants a whole number of days from 1 to 3650\n"},
      {"days not a number", {"manifest", "--version=a+2026-01-02-03-04", "--valid-days=7d", manifest, bin}, 2,
       "nolvane-sign: --valid-days wants a whole number of days from 1 to 3650\n"},
      {"unknown flag", {"manifest", "--version=a+2026-01-02-03-04", "--expires=x", manifest, bin}, 2, "usage:"},
  };
  // Status 2 is a usage error (missing --version, out-of-range or non-numeric days, unknown flag),
  // while a --version of the wrong form gives 1; only the start of standard error is compared
  // because the usage case prints more after "usage:".
  for (auto& c : cases) {
    Run r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << c.name << ": " << r.err;
  }
}

// keygen on an existing path exits 1 and leaves that file exactly as it was.
TEST_F(SignTool, KeygenNeverOverwritesAKey) {
  std::string key = file("release.key", "precious\n");
  Run kg = run({"keygen", key});
  EXPECT_EQ(kg.status, 1);
  EXPECT_EQ(kg.err, "nolvane-sign: " + key + " already exists; refusing to overwrite a signing key\n");
  EXPECT_EQ(read(key), "precious\n");
}

// sign must exit 1 and write no .sig for any manifest the agent would reject and for a key file
// others can read; the last lines cover manifest name clashes and an unknown subcommand.
TEST_F(SignTool, RefusesWhatWouldNotServeTheAgent) {
  std::string key = dir_ + "/release.key";
  ASSERT_EQ(run({"keygen", key}).status, 0);
  // Sixty-four hex digits make a well-formed sha256, so each case fails only for the reason it
  // names.
  const std::string sha(64, 'a');
  // fields starts with a comma so it can be pasted straight after the sha256 member.
  const std::string fields = R"(,"version":"abc+2026-01-02-03-04","expires":"2999-01-01T00:00:00Z")";
  const std::string good = R"({"name":"x","sha256":")" + sha + R"(")" + fields + "}";
  struct {
    const char* name;
    std::string manifest;
    std::string wantErr;
  } cases[] = {
      {"not an array", good, "not a JSON array"},
      {"short hash", R"([{"name":"x","sha256":"abc")" + fields + "}]", "entry x: \"sha256\" is not 64 hex digits"},
      {"missing name", R"([{"sha256":")" + sha + R"(")" + fields + "}]",
       "every entry needs a text \"name\" and \"sha256\""},
      {"duplicate", "[" + good + "," + good + "]", "entry x appears twice"},
      {"no version or expiry", R"([{"name":"x","sha256":")" + sha + R"("}])",
       "entry x: \"version\" must be a text of the form <rev>+YYYY-MM-DD-HH-MM"},
      {"no expiry", R"([{"name":"x","sha256":")" + sha + R"(","version":"abc+2026-01-02-03-04"}])",
       "entry x: \"expires\" must be an RFC 3339 time"},
      {"expiry no time",
       R"([{"name":"x","sha256":")" + sha + R"(","version":"abc+2026-01-02-03-04","expires":"soon"}])",
       "entry x: \"expires\": \"soon\" is not an RFC 3339 time"},
      {"expired",
       R"([{"name":"x","sha256":")" + sha + R"(","version":"abc+2026-01-02-03-04","expires":"2020-01-01T00:00:00+01:00"}])",
       "entry x: expired at 2019-12-31T23:00:00Z; make a new manifest"},
  };
  // manifest.json is rewritten and any earlier .sig removed on every round, so the existence check
  // sees only this run's output.
  for (auto& c : cases) {
    std::string m = file("manifest.json", c.manifest);
    fs::remove(m + ".sig");
    Run r = run({"sign", key, m});
    EXPECT_EQ(r.status, 1) << c.name;
    // The message is the manifest path followed by the reason; in the expired case the +01:00
    // expiry is reported converted to UTC, 2019-12-31T23:00:00Z.
    EXPECT_EQ(r.err, "nolvane-sign: " + m + ": " + c.wantErr + "\n") << c.name;
    EXPECT_FALSE(fs::exists(m + ".sig")) << c.name;
  }
  // A key others can read is no longer secret: refuse to use it.
  ::chmod(key.c_str(), 0640);
  // This manifest is valid, so the refusal comes from the key's 0640 mode alone.
  std::string m = file("manifest.json", "[" + good + "]");
  Run r = run({"sign", key, m});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "nolvane-sign: private key " + key +
                       " is accessible by other users (mode 0640); run chmod 600 on it\n");
  // Two binaries with the same base name x in different directories give status 1, matching the
  // rule that an entry name may appear only once.
  EXPECT_EQ(run({"manifest", "--version=a+2026-01-02-03-04", dir_ + "/m.json", dir_ + "/a/x", dir_ + "/b/x"}).status, 1);
  // An unknown subcommand is a usage error, status 2.
  EXPECT_EQ(run({"frobnicate"}).status, 2);
}
