// state.json: its exact form, the two forms of device_id, modes, the key pair.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/state.h"
#include "base/fs.h"

namespace nolvane::agent {
namespace {

namespace fs = std::filesystem;

// RFC 7748, section 6.1: Alice's key pair.
const std::string kPriv = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
// What derivePublic must return for kPriv; fullState also stores it as the hub's public key, so a
// saved file holds real keys.
const std::string kPub = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

// Each test gets its own mkdtemp directory, removed afterwards; write goes through writeFileAtomic
// at 0600, the same mode saveState is expected to leave.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nolvane-state-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const {
    ASSERT_TRUE(writeFileAtomic(path(name), text, 0600));
  }
  // Masks to the permission, setuid, setgid and sticky bits only, so 0700 and 0600 compare
  // exactly. A failed stat leaves sb zeroed, giving 0, which fails any expected mode.
  static mode_t modeOf(const std::string& p) {
    struct stat sb {};
    ::stat(p.c_str(), &sb);
    return sb.st_mode & 07777;
  }
  std::string dir_;
};

// Every bootstrap field is set, with quotes in the name to exercise escaping and both address
// families, so one round trip covers each key.
State fullState() {
  BootstrapResponse b;
  b.deviceId = "42";
  b.name = "laptop \"one\"";
  b.hubEndpoint = "hub.example:443";
  b.hubEndpointV4 = "192.0.2.1:443";
  b.hubEndpointV6 = "[2001:db8::1]:443";
  b.hubPublicKey = kPub;
  b.addresses = {"2001:db8:1400:1::1/128", "10.66.0.2/32"};
  b.allowedIps = {"10.66.0.0/16"};
  b.routes = {"10.66.0.0/16"};
  b.dns = {"10.66.0.1"};
  b.mtu = 1380;
  b.persistentKeepalive = 25;
  b.hubRelayEndpoint = "wss://hub.example/relay";
  b.accountEmail = "a@example.com";
  b.plan = "Pro";
  b.planCode = "pro";
  return State{"tok", "https://hub.example", "nolvane0", kPriv, b, "tcp"};
}

// The saved text is checked as well as the reloaded value, because other readers may rely on key
// order and layout.
TEST_F(StateTest, SavedFileLoadsBackEqualWithKeysInFieldOrder) {
  State s = fullState();
  ASSERT_TRUE(saveState(path("state.json"), s));
  auto loaded = loadState(path("state.json"));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, s);

  std::string text = *readFile(path("state.json"));
  EXPECT_TRUE(text.starts_with("{\n  \"token\": \"tok\",\n  \"server\": \"https://hub.example\",\n"));
  EXPECT_TRUE(text.ends_with("\n  \"transport\": \"tcp\"\n}"));  // no line break after the brace
  std::vector<std::string> keys = {"\"device_id\": \"42\"", "\"name\"", "\"hub_endpoint\"", "\"hub_endpoint_v4\"",
                                   "\"hub_endpoint_v6\"", "\"hub_public_key\"", "\"addresses\"", "\"allowed_ips\"",
                                   "\"routes\"", "\"dns\"", "\"mtu\": 1380", "\"persistent_keepalive\": 25",
                                   "\"hub_relay_endpoint\"", "\"account_email\"", "\"plan\"", "\"plan_code\""};
  // Each search starts where the previous key was found, so a key written earlier than listed is
  // not found and fails the test.
  size_t at = 0;
  for (const auto& k : keys) {
    size_t pos = text.find(k, at);
    ASSERT_NE(pos, std::string::npos) << k << " missing or out of order";
    at = pos;
  }
  // Four spaces before device_id puts it one level inside bootstrap, two spaces per level.
  EXPECT_NE(text.find("    \"device_id\""), std::string::npos);  // two spaces per level
}

TEST_F(StateTest, EmptyFieldsAreLeftOutOrWrittenAsNull) {
  // No bootstrap and every string empty. The expected text shows nullopt written as null and empty
  // token-level strings kept, while the empty transport is left out entirely.
  State bare{"tok", "", "", "", std::nullopt, ""};
  EXPECT_EQ(dumpIndented(stateToJson(bare)),
            "{\n  \"token\": \"tok\",\n  \"server\": \"\",\n  \"interface\": \"\",\n  \"private_key\": \"\",\n"
            "  \"bootstrap\": null\n}");

  // Only device_id and allowed_ips are set. The optional strings and routes vanish from the JSON,
  // while addresses and dns appear as null and mtu as 0.
  BootstrapResponse b;
  b.deviceId = "7";
  b.allowedIps = {"10.66.0.0/16"};
  Json j = bootstrapToJson(b);
  for (const char* gone : {"routes", "hub_relay_endpoint", "account_email", "plan", "plan_code"})
    EXPECT_FALSE(j.contains(gone)) << gone;
  EXPECT_TRUE(j["addresses"].is_null());
  EXPECT_TRUE(j["dns"].is_null());
  EXPECT_EQ(j["allowed_ips"], Json::array({"10.66.0.0/16"}));
  EXPECT_EQ(j["mtu"], 0);

  // A list the hub sent empty stays an empty list; one never sent stays null.
  auto read = bootstrapFromJson(Json::parse(R"({"device_id": "7", "addresses": [], "dns": null})"));
  // Reading keeps three cases apart: an empty list, null, and a key never sent, which is also
  // written back as null.
  ASSERT_TRUE(read) << read.error().message();
  Json back = bootstrapToJson(*read);
  EXPECT_EQ(back["addresses"], Json::array());
  EXPECT_TRUE(back["dns"].is_null());
  EXPECT_TRUE(back["allowed_ips"].is_null());
  // Reading the written JSON again gives an equal record, so write and read agree.
  EXPECT_EQ(*bootstrapFromJson(back), *read);
}

// device_id may be a string or any integer that fits a signed 64-bit value. One past the maximum
// is rejected, as are fractions, booleans, objects and arrays, and null reads as "0".
TEST(DeviceID, StringOrIntegerAndNothingElse) {
  struct Case {
    const char* json;
    const char* want;  // nullptr: the record fails to read
  } cases[] = {
      {"1234", "1234"},   {"\"abc-9\"", "abc-9"},  {"null", "0"},  {"-7", "-7"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", nullptr},
      {"12.5", nullptr},  {"true", nullptr},       {"{}", nullptr}, {"[1]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The name field is fixed so that only device_id varies between cases.
    auto rec = bootstrapFromJson(Json::parse(std::string("{\"name\":\"n\",\"device_id\":") + c.json + "}"));
    if (!c.want) {
      EXPECT_FALSE(rec);
      continue;
    }
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(rec->deviceId, c.want);
    EXPECT_EQ(bootstrapToJson(*rec)["device_id"], Json(c.want));  // always written as a string
  }
}

// The three transport fields follow transport in this order, and the switch time is written as a
// plain number.
TEST_F(StateTest, TransportChoiceAndLastSwitchRoundTripAndAreOptional) {
  State s = fullState();
  s.transportChoice = "auto";
  s.transportSwitchedAt = 1'760'000'000;
  s.transportSwitchReason = "network change; handshake over UDP OK";
  ASSERT_TRUE(saveState(path("state.json"), s));
  auto loaded = loadState(path("state.json"));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, s);
  EXPECT_TRUE(readFile(path("state.json"))->ends_with(
      "\"transport\": \"tcp\",\n  \"transport_choice\": \"auto\",\n  \"transport_switched_at\": 1760000000,\n"
      "  \"transport_switch_reason\": \"network change; handshake over UDP OK\"\n}"));

  // A file from before these keys: no choice (auto), no switch.
  write("state.json", R"({"token":"t","transport":"udp"})");
  auto old = loadState(path("state.json"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->transportChoice, "");
  EXPECT_EQ(old->transportSwitchedAt, 0);
  // A present key of the wrong type fails the whole load rather than falling back to its default.
  write("state.json", R"({"token":"t","transport_switched_at":"soon"})");
  EXPECT_FALSE(loadState(path("state.json")));
}

// An exact key wins even when a case-variant comes first, as with TOKEN before token. Otherwise
// case is ignored, as with Server, Interface and the nested bootstrap keys. The unknown extra key
// is skipped, a null Mtu reads as 0, and a missing transport reads empty.
TEST_F(StateTest, ReadingMatchesKeysExactlyThenIgnoringCase) {
  write("state.json",
        R"({"TOKEN":"upper","Server":"s","token":"exact","Interface":"wg9","extra":{"x":1},
            "bootstrap":{"Device_ID":77,"ADDRESSES":["10.66.0.9/32"],"Mtu":null}})");
  auto s = loadState(path("state.json"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->token, "exact");
  EXPECT_EQ(s->server, "s");
  EXPECT_EQ(s->interface, "wg9");
  ASSERT_TRUE(s->bootstrap);
  EXPECT_EQ(s->bootstrap->deviceId, "77");
  EXPECT_EQ(s->bootstrap->addresses, std::vector<std::string>{"10.66.0.9/32"});
  EXPECT_EQ(s->bootstrap->mtu, 0);
  EXPECT_EQ(s->transport, "");
}

// A missing file reports NotFound, so callers can tell a first run from a damaged file.
TEST_F(StateTest, LoadErrors) {
  auto missing = loadState(path("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));

  struct Case {
    const char* text;
  } bad[] = {{"{not json"}, {"[]"}, {R"({"token": 5})"}, {R"({"bootstrap": {"device_id": 12.5}})"},
             {R"({"bootstrap": {"mtu": "1400"}})"}, {R"({"bootstrap": {"dns": ["a", 1]}})"}};
  // Each case is malformed differently: not JSON, an array at the top, a wrong-typed token, a
  // fractional device_id, a string mtu, a number among the dns strings. All must be prefixed with
  // the file's path.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    write("bad.json", c.text);
    auto s = loadState(path("bad.json"));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("parse " + path("bad.json") + ": ")) << s.error().message();
  }
}

TEST_F(StateTest, SaveMakesThePrivateDirectoryAndFile) {
  std::string p = dir_ + "/a/b/state.json";
  // With umask 0 nothing narrows the result, so 0700 and 0600 show the modes saveState sets
  // itself.
  mode_t old = ::umask(0);  // the modes must not depend on a lenient umask
  auto st = saveState(p, fullState());
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  // Both missing parent directories are created private, and the temporary file is gone once the
  // save succeeds.
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a/b"), 0700u);
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_FALSE(fs::exists(p + ".tmp"));

  // A temporary file left wide open by a crash does not widen the next save.
  ASSERT_TRUE(writeFileAtomic(path("x"), "junk", 0644));
  // The junk goes to the same p + ".tmp" name checked above, so the next save meets it.
  fs::rename(path("x"), p + ".tmp");
  ::chmod((p + ".tmp").c_str(), 0666);
  ASSERT_TRUE(saveState(p, fullState()));
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_FALSE(fs::exists(p + ".tmp"));
}

// A regular file where a directory must be created makes the save fail with an error.
TEST_F(StateTest, SaveIntoAPathBlockedByAFileFails) {
  write("file", "x");
  EXPECT_FALSE(saveState(path("file") + "/state.json", fullState()));
}

TEST(Keys, DerivePublicMatchesTheX25519Vector) {
  auto pub = derivePublic(kPriv);
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(*pub, kPub);

  // Only padded base64 that decodes to exactly a 32-byte key is accepted.
  for (const char* bad : {"", "not base64!", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo",  // no padding
                          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",                       // 31 bytes
                          "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=AAAA"})                 // 35 bytes
    EXPECT_FALSE(derivePublic(bad)) << bad;
}

// Without a state file a new pair is made. Its 44 characters are 32 bytes in padded base64, and a
// second call gives a different key because nothing was saved.
TEST_F(StateTest, KeypairIsReusedOnlyWhenTheStoredKeyIsUsable) {
  auto fresh = loadOrGenerateKeypair(path("state.json"));
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->reused);
  EXPECT_EQ(fresh->privB64.size(), 44u);
  EXPECT_EQ(*derivePublic(fresh->privB64), fresh->pubB64);
  EXPECT_NE(loadOrGenerateKeypair(path("state.json"))->privB64, fresh->privB64);  // not saved, not repeated

  // A usable stored key is reused, and its public half is derived again, matching kPub.
  ASSERT_TRUE(saveState(path("state.json"), fullState()));
  auto reused = loadOrGenerateKeypair(path("state.json"));
  ASSERT_TRUE(reused);
  EXPECT_TRUE(reused->reused);
  EXPECT_EQ(reused->privB64, kPriv);
  EXPECT_EQ(reused->pubB64, kPub);

  // An empty, undecodable or 31-byte stored key is replaced by a new one rather than failing.
  for (const char* key : {"", "%%%", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="}) {
    SCOPED_TRACE(key);
    State s = fullState();
    s.privateKey = key;
    ASSERT_TRUE(saveState(path("state.json"), s));
    auto k = loadOrGenerateKeypair(path("state.json"));
    ASSERT_TRUE(k);
    EXPECT_FALSE(k->reused);
    EXPECT_NE(k->privB64, key);
  }
  // An unparseable file also leads to a new pair instead of an error.
  write("state.json", "{garbage");
  auto k = loadOrGenerateKeypair(path("state.json"));
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->reused);
}

}  // namespace
}  // namespace nolvane::agent
