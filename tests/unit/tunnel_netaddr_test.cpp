/*
 * Tests the address types from base/netaddr.h (prefix parsing, printing, containment and
 * IPv4-mapped handling) and the tunnel's address classes. The address-class tests split routes and
 * DNS servers by whether they lie inside the build's address pools, and tell link-layer IPv6
 * addresses from customer ones. Each table row pairs an input text with the exact text or answer
 * expected, and the text helpers turn results into strings for comparison.
 */
#include <gtest/gtest.h>

#include "tunnel/addrclass.h"
#include "base/netaddr.h"

using namespace nolvane;
using namespace nolvane::tunnel;

namespace {

// Both helpers throw through .value() on bad input, so they are only for known-good literals.
IpPrefix ipPrefix(const char* s) { return parseIpPrefix(s).value(); }
IpAddr ipAddr(const char* s) { return parseIpAddr(s).value(); }

// Works for any list whose elements have toString, such as prefixes or addresses.
std::vector<std::string> texts(const auto& list) {
  std::vector<std::string> out;
  for (const auto& x : list) out.push_back(x.toString());
  return out;
}

}  // namespace

TEST(NetAddr, PrefixParseKeepsHostBitsAndPrintsUsualForm) {
  struct { const char* in; const char* text; const char* network; bool v6; } cases[] = {
      {"10.66.0.5/32", "10.66.0.5/32", "10.66.0.5", false},
      {"10.66.3.4/24", "10.66.3.4/24", "10.66.3.0", false},
      {"2001:DB8::1/128", "2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8:5::1/64", "2001:db8:5::1/64", "2001:db8:5::", true},
      {"2001:db8:1400:ffff:0:0:0:9/80", "2001:db8:1400:ffff::9/80", "2001:db8:1400:ffff::", true},
      {"::/0", "::/0", "::", true},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0", false},
      {"::ffff:10.66.0.1/128", "::ffff:10.66.0.1/128", "::ffff:10.66.0.1", true},
  };
  for (const auto& c : cases) {
    auto p = parseIpPrefix(c.in);
    ASSERT_TRUE(p) << c.in << ": " << p.error().message();
    EXPECT_EQ(p->toString(), c.text);
    EXPECT_EQ(p->network().toString(), c.network) << c.in;
    EXPECT_EQ(p->addr.is6(), c.v6) << c.in;
  }
}

// The length must be plain decimal digits in range, with no sign and no leading zero. The address
// must be complete, with no leading zero in an IPv4 part, no zone and no whitespace. Each message
// quotes only the part at fault.
TEST(NetAddr, PrefixParseErrors) {
  struct { const char* in; const char* err; } cases[] = {
      {"10.66.3.4", "missing prefix length in \"10.66.3.4\""},
      {"10.66.3.4/33", "invalid prefix length \"33\""},
      {"::1/129", "invalid prefix length \"129\""},
      {"10.66.3.4/-1", "invalid prefix length \"-1\""},
      {"10.66.3.4/+8", "invalid prefix length \"+8\""},
      {"10.66.3.4/08", "invalid prefix length \"08\""},
      {"10.66.3.4/", "invalid prefix length \"\""},
      {"10.66.3/8", "invalid IP address \"10.66.3\""},
      {"010.66.3.4/8", "invalid IP address \"010.66.3.4\""},
      {"fe80::1%eth0/64", "invalid IP address \"fe80::1%eth0\""},
      {" 10.66.3.4/32", "invalid IP address \" 10.66.3.4\""},
      {"/8", "invalid IP address \"\""},
  };
  for (const auto& c : cases) {
    auto p = parseIpPrefix(c.in);
    ASSERT_FALSE(p) << c.in;
    EXPECT_EQ(p.error().message(), c.err);
  }
}

TEST(NetAddr, Contains) {
  struct { const char* prefix; const char* ip; bool want; } cases[] = {
      {"10.66.0.0/16", "10.66.255.1", true},
      {"10.66.0.0/16", "10.67.0.1", false},
      {"10.66.3.4/24", "10.66.3.200", true},  // host bits do not matter
      {"10.66.0.0/16", "::ffff:10.66.0.1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "10.66.0.1", false},
      {"0.0.0.0/0", "10.66.0.1", true},
      {"2001:db8:1400::/48", "2001:db8:1400:ffff::1", true},
      {"2001:db8:1400::/48", "2001:db8:1401::1", false},
      {"2001:db8:1400::/47", "2001:db8:1401::1", true},
      {"10.66.0.5/32", "10.66.0.5", true},
      {"10.66.0.5/32", "10.66.0.6", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ipPrefix(c.prefix).contains(ipAddr(c.ip)), c.want) << c.prefix << " " << c.ip;
  // A default-constructed prefix contains no address.
  EXPECT_FALSE(IpPrefix{}.contains(ipAddr("10.66.0.1")));
}

// unmap turns a mapped address into plain IPv4 and leaves any other IPv6 address as it is.
TEST(NetAddr, MappedAddressUnmapsToDottedForm) {
  EXPECT_TRUE(ipAddr("::ffff:203.0.113.7").is4In6());
  EXPECT_EQ(ipAddr("::ffff:203.0.113.7").unmap().toString(), "203.0.113.7");
  EXPECT_FALSE(ipAddr("2001:db8::7").is4In6());
  EXPECT_EQ(ipAddr("2001:db8::7").unmap(), ipAddr("2001:db8::7"));
}

TEST(AddrClass, RoutesInPoolsKeepsOnlyRoutesWhollyInsideAPool) {
  std::vector<IpPrefix> pools = {ipPrefix("10.66.0.0/16"), ipPrefix("2001:db8:1400::/48")};
  auto split = routesInPools({ipPrefix("::/0"), ipPrefix("10.66.128.0/17"), ipPrefix("0.0.0.0/0"),
                              ipPrefix("10.0.0.0/8"), ipPrefix("10.66.0.0/16"), ipPrefix("2001:db8:1400:5::/64"),
                              ipPrefix("2001:db8::/32"), ipPrefix("10.66.3.4/24"), ipPrefix("10.67.0.0/16"),
                              ipPrefix("2001:db8:1400::/47"), ipPrefix("10.66.0.7/32")},
                             pools);
  EXPECT_EQ(texts(split.kept), (std::vector<std::string>{"10.66.128.0/17", "10.66.0.0/16", "2001:db8:1400:5::/64",
                                                         "10.66.3.4/24", "10.66.0.7/32"}));
  EXPECT_EQ(texts(split.dropped), (std::vector<std::string>{"::/0", "0.0.0.0/0", "10.0.0.0/8", "2001:db8::/32",
                                                            "10.67.0.0/16", "2001:db8:1400::/47"}));
}

TEST(AddrClass, DnsInPools) {
  std::vector<IpPrefix> pools = {ipPrefix("10.66.0.0/16"), ipPrefix("2001:db8:1400::/48")};
  auto split = dnsInPools({ipAddr("10.66.0.1"), ipAddr("192.0.2.53"), ipAddr("2001:db8:1400::53"),
                           ipAddr("2001:db8:1401::53"), ipAddr("::ffff:10.66.0.1")},
                          pools);
  EXPECT_EQ(texts(split.kept), (std::vector<std::string>{"10.66.0.1", "2001:db8:1400::53"}));
  EXPECT_EQ(texts(split.dropped), (std::vector<std::string>{"192.0.2.53", "2001:db8:1401::53", "::ffff:10.66.0.1"}));
}

// The pools come from build settings, so only the IPv4 pool's text is fixed here. For the IPv6
// pool the test checks only the family and that the link-layer prefix's network lies inside it.
TEST(AddrClass, PoolsComeFromBuildSettings) {
  const auto& pools = nolvanePools();
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[0].toString(), "10.66.0.0/16");
  EXPECT_TRUE(pools[1].addr.is6());
  EXPECT_TRUE(linkLayerV6Prefix().addr.is6());
  // The link-layer prefix lies inside the IPv6 pool.
  EXPECT_TRUE(pools[1].contains(linkLayerV6Prefix().network()));
}

// Setting the last byte gives an address inside the link-layer prefix, and setting byte 7 of the
// pool network gives a pool address that the ASSERT confirms lies outside it. hasV6CustomerAddr is
// true only when the list holds such a non-link-layer IPv6 prefix; IPv4 and link-layer entries do
// not count.
TEST(AddrClass, LinkLayerAndCustomerAddresses) {
  IpAddr link = linkLayerV6Prefix().network();
  link.bytes[15] = 5;
  IpAddr customer = nolvanePools()[1].network();
  customer.bytes[7] = 5;
  ASSERT_FALSE(linkLayerV6Prefix().contains(customer));
  IpPrefix linkP{link, 128}, customerP{customer, 128}, v4{ipAddr("10.66.0.7"), 32};

  EXPECT_TRUE(isLinkLayerV6(linkP));
  EXPECT_FALSE(isLinkLayerV6(customerP));
  EXPECT_FALSE(isLinkLayerV6(v4));
  EXPECT_FALSE(hasV6CustomerAddr({v4, linkP}));
  EXPECT_TRUE(hasV6CustomerAddr({v4, linkP, customerP}));
  EXPECT_FALSE(hasV6CustomerAddr({}));
}
