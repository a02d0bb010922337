#include <gtest/gtest.h>

#include "agent/tls_policy.h"
#include "agent/tunnel_config.h"
#include "tunnel/dual_bind.h"
#include "build_settings.h"

namespace nolvane::agent {
namespace {

State sampleState() {
  State st;
  st.token = "tok";
  st.interface = "nolvane7";
  st.privateKey = "cHJpdmF0ZWtleXByaXZhdGVrZXlwcml2YXRla2V5MTI=";
  BootstrapResponse b;
  b.hubEndpoint = "192.0.2.1:443";
  b.hubPublicKey = "aHVicHVibGlja2V5aHVicHVibGlja2V5aHVicHVibGk=";
  b.addresses = {"10.66.0.7/32", "2001:db8:1400:1::7/128", "2001:db8:1400:ffff::7/128"};
  b.allowedIps = {"10.66.0.0/16", "2001:db8:1400::/48"};
  b.dns = {"10.66.0.1", "not-an-ip", " 2001:db8:1400::53 "};
  b.hubRelayEndpoint = "wss://192.0.2.1/relay";
  st.bootstrap = b;
  return st;
}

std::vector<std::string> texts(const std::vector<IpPrefix>& ps) {
  std::vector<std::string> out;
  for (auto& p : ps) out.push_back(p.toString());
  return out;
}

TEST(ParsePrefixes, TrimsKeepsHostBitsAndOrder) {
  auto got = parsePrefixes({" 10.66.3.4/32 ", "10.66.3.4/24", "2001:db8::1/64", "\t::/0\n"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"10.66.3.4/32", "10.66.3.4/24", "2001:db8::1/64", "::/0"}));
  EXPECT_TRUE(parsePrefixes({})->empty());
}

TEST(ParsePrefixes, FirstBadEntryIsQuotedAsGiven) {
  for (std::string bad : {"10.66.3.4", " 10.66.3.4 ", "10.66.3.4/33", "2001:db8::1/129", "host/32", "10.66.3.4/x", ""}) {
    auto got = parsePrefixes({"10.0.0.1/32", bad, "also bad"});
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().message().starts_with("\"" + bad + "\": ")) << got.error().message();
  }
}

TEST(IsLoopbackPinnable, OnlyCustomerIPv6) {
  struct Case {
    const char* prefix;
    bool want;
  };
  for (auto c : {Case{"10.66.0.7/32", false}, Case{"2001:db8:1400:1::7/128", true},
                 Case{"2001:db8:1400:ffff::7/128", false}, Case{"2001:db8:1400:ffff:1::7/128", true}}) {
    EXPECT_EQ(isLoopbackPinnable(*parseIpPrefix(c.prefix)), c.want) << c.prefix;
  }
}

TEST(BuildTunnelConfig, FillsEveryFieldFromTheState) {
  auto cfg = buildTunnelConfig(sampleState());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->name, "nolvane7");
  EXPECT_EQ(cfg->peerEndpoint, "192.0.2.1:443");
  EXPECT_EQ(cfg->peerPublicKey, "aHVicHVibGlja2V5aHVicHVibGlja2V5aHVicHVibGk=");
  EXPECT_EQ(cfg->privateKey, "cHJpdmF0ZWtleXByaXZhdGVrZXlwcml2YXRla2V5MTI=");
  EXPECT_EQ(cfg->mtu, 0);  // defaults belong to the tunnel
  EXPECT_EQ(cfg->keepalive, 0);
  EXPECT_EQ(texts(cfg->addresses).size(), 3u);
  EXPECT_EQ(texts(cfg->loopbackAddresses), (std::vector<std::string>{"2001:db8:1400:1::7/128"}));
  EXPECT_TRUE(cfg->routes.empty());
  ASSERT_EQ(cfg->dns.size(), 2u);
  EXPECT_EQ(cfg->dns[0].toString(), "10.66.0.1");
  EXPECT_EQ(cfg->dns[1].toString(), "2001:db8:1400::53");
}

TEST(BuildTunnelConfig, TransportAndChoiceSelectTheBind) {
  enum Kind { Udp, Relay, Dual };
  struct Case {
    const char* choice;
    const char* transport;
    bool relayAdvertised;
    Kind want;
    tunnel::DualBind::Path active = tunnel::DualBind::Path::Udp;
  };
  const Case cases[] = {
      {"udp", "", true, Udp},           {"udp", "udp", true, Udp},   {"tcp", "tcp", true, Relay},
      {"udp", "TCP", true, Udp},        {"", "udp", false, Udp},     {"auto", "udp", false, Udp},
      {"", "", true, Dual},             {"auto", "udp", true, Dual},
      {"auto", "tcp", true, Dual, tunnel::DualBind::Path::Relay},
  };
  for (const auto& c : cases) {
    auto st = sampleState();
    st.transportChoice = c.choice;
    st.transport = c.transport;
    if (!c.relayAdvertised) st.bootstrap->hubRelayEndpoint.clear();
    auto cfg = buildTunnelConfig(st);
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto dual = std::dynamic_pointer_cast<tunnel::DualBind>(cfg->bind);
    Kind got = !cfg->bind ? Udp : dual ? Dual : Relay;
    EXPECT_EQ(got, c.want) << c.choice << "/" << c.transport;
    if (dual) EXPECT_EQ(dual->active(), c.active) << c.choice << "/" << c.transport;
  }

  auto st = sampleState();
  st.transport = "tcp";
  st.bootstrap->hubRelayEndpoint.clear();
  auto noRelay = buildTunnelConfig(st);
  ASSERT_FALSE(noRelay);
  EXPECT_EQ(noRelay.error().message(), "transport=tcp requested but hub didn't advertise hub_relay_endpoint");
}

TEST(BuildTunnelConfig, Failures) {
  State none;
  EXPECT_EQ(buildTunnelConfig(none).error().message(), "missing bootstrap state");

  struct Case {
    std::vector<std::string> BootstrapResponse::*field;
    const char* prefix;
  };
  for (auto c : {Case{&BootstrapResponse::addresses, "addresses: \"10.66.3.4\": "},
                 Case{&BootstrapResponse::allowedIps, "allowed_ips: \"10.66.3.4\": "},
                 Case{&BootstrapResponse::routes, "routes: \"10.66.3.4\": "}}) {
    auto st = sampleState();
    ((*st.bootstrap).*c.field).push_back("10.66.3.4");
    auto got = buildTunnelConfig(st);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << got.error().message();
  }
}

// Each assigned prefix becomes a local route (and, for IPv6, a policy rule):
// what a hostile answer could do with a short or special one.
TEST(AssignedAddresses, RefusesWhatWouldCaptureTheHostsTraffic) {
  struct Case {
    const char* prefix;
    const char* why;  // empty: accepted
  } cases[] = {
      {"10.66.0.5/32", ""},
      {"10.66.0.5/16", ""},
      {"10.66.255.255/24", ""},
      {"2001:db8:1400:1::7/128", ""},
      {"2001:db8:1400:1::7/64", ""},
      {"2001:db8:5::1/48", ""},
      {"10.66.0.5/0", "IPv4 prefix shorter than /16"},
      {"10.66.0.5/15", "IPv4 prefix shorter than /16"},
      {"10.67.0.5/32", "IPv4 address outside 10.66.0.0/16"},
      {"192.168.1.10/32", "IPv4 address outside 10.66.0.0/16"},
      {"0.0.0.0/32", "IPv4 address outside 10.66.0.0/16"},
      {"127.0.0.1/32", "IPv4 address outside 10.66.0.0/16"},
      {"224.0.0.1/32", "IPv4 address outside 10.66.0.0/16"},
      {"169.254.1.1/32", "IPv4 address outside 10.66.0.0/16"},
      {"2001:db8:1400:1::7/0", "IPv6 prefix shorter than /48"},
      {"2001:db8:1400:1::7/47", "IPv6 prefix shorter than /48"},
      {"::/128", "unspecified address"},
      {"::/0", "unspecified address"},
      {"::1/128", "loopback address"},
      {"ff02::1/128", "multicast address"},
      {"ff0e::5/64", "multicast address"},
      {"fe80::1/64", "link-local address"},
      {"febf::1/128", "link-local address"},
      {"::ffff:127.0.0.1/128", "IPv4-mapped IPv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto p = parseIpPrefix(c.prefix);
    ASSERT_TRUE(p);
    EXPECT_EQ(assignedAddressProblem(*p), c.why);
    auto st = sampleState();
    st.bootstrap->addresses = {"10.66.0.7/32", std::string(" ") + c.prefix};
    auto cfg = buildTunnelConfig(st);
    if (std::string(c.why).empty()) {
      EXPECT_TRUE(cfg) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message(), std::string("addresses: \" ") + c.prefix + "\": refused: " + c.why);
    }
  }
}

// The relay carries the device token: only over TLS, unless the hub is on
// this machine.
TEST(RelayURL, TokenTravelsOnlyOverTLSOrLoopback) {
  struct Case {
    const char* url;
    const char* err;  // empty: accepted; otherwise the text after the quoted URL
  } cases[] = {
      {"wss://hub.example/relay", ""},
      {"WSS://hub.example/relay", ""},
      {"https://hub.example:8443/relay", ""},
      {"ws://127.0.0.1:8080/relay", ""},
      {"Ws://127.9.9.9/relay", ""},
      {"ws://[::1]:8080/relay", ""},
      {"ws://LocalHost/relay", ""},
      {"http://localhost:80/relay", ""},
      {"ws://hub.example/relay", ": refusing to send the device token over plain ws; the hub must offer wss://"},
      {"WS://192.0.2.1/relay", ": refusing to send the device token over plain ws; the hub must offer wss://"},
      {"Http://hub.example/relay", ": refusing to send the device token over plain http; the hub must offer wss://"},
      {"ws://localhost.hub.example/", ": refusing to send the device token over plain ws; the hub must offer wss://"},
      {"ws://127.0.0.1@hub.example/", ": refusing to send the device token over plain ws; the hub must offer wss://"},
      {"ftp://hub.example/", ": unsupported scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = checkRelayUrl(c.url);
    if (std::string(c.err).empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), std::string("relay endpoint \"") + c.url + "\"" + c.err);
    }
  }
  // The daemon builds its relay from the stored record: the same rule holds there.
  auto st = sampleState();
  st.transport = "tcp";
  st.bootstrap->hubRelayEndpoint = "ws://192.0.2.1/relay";
  auto cfg = buildTunnelConfig(st);
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message().find("refusing to send the device token over plain ws"), std::string::npos);
  // A control byte in a refused URL is not echoed to the terminal.
  auto ctl = checkRelayUrl("ws://hub.example/\x1b[2J");
  ASSERT_FALSE(ctl);
  EXPECT_EQ(ctl.error().message().find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace nolvane::agent
