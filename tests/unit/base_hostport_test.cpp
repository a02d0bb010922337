/*
 * A table test for splitHostPort. It splits an address into host and port, unwraps bracketed IPv6
 * literals, fills a missing port from the given default, and refuses malformed input with a
 * message that quotes the whole input.
 */
#include <gtest/gtest.h>

#include "base/hostport.h"

using namespace nolvane;

TEST(SplitHostPort, Table) {
  struct {
    const char* in;
    // An empty value means no default. So "hub.example:" keeps its empty port here but takes "443"
    // when that is the default.
    const char* defaultPort;
    const char* host;  // nullptr: refused with err
    const char* port;
    const char* err;
  } cases[] = {
      {"hub.example:443", "", "hub.example", "443", nullptr},
      {"203.0.113.7:51820", "", "203.0.113.7", "51820", nullptr},
      {"[2001:db8::1]:443", "", "2001:db8::1", "443", nullptr},
      {"[fe80::1%eth0]:443", "", "fe80::1%eth0", "443", nullptr},
      {":80", "", "", "80", nullptr},
      {"hub.example:", "", "hub.example", "", nullptr},  // the caller judges an empty port
      // A missing port takes the default, or is refused without one.
      {"hub.example", "443", "hub.example", "443", nullptr},
      {"[2001:db8::1]", "80", "2001:db8::1", "80", nullptr},
      {"hub.example:", "443", "hub.example", "443", nullptr},
      {"hub.example:8443", "443", "hub.example", "8443", nullptr},
      {"hub.example", "", nullptr, nullptr, "address hub.example: missing port in address"},
      {"[2001:db8::1]", "", nullptr, nullptr, "address [2001:db8::1]: missing port in address"},
      {"", "", nullptr, nullptr, "address : missing port in address"},
      // An IPv6 literal without brackets is refused, never split at its last colon.
      {"2001:db8::1:443", "", nullptr, nullptr, "address 2001:db8::1:443: too many colons in address"},
      {"::1", "443", nullptr, nullptr, "address ::1: too many colons in address"},
      {"[2001:db8::1:443", "", nullptr, nullptr, "address [2001:db8::1:443: missing ']' in address"},
      {"[::1]x:80", "", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"[[::1]]:80", "", nullptr, nullptr, "address [[::1]]:80: unexpected '[' in address"},
      {"a]b:80", "", nullptr, nullptr, "address a]b:80: unexpected '[' or ']' in address"},
      {"host:8]0", "", nullptr, nullptr, "address host:8]0: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = splitHostPort(c.in, c.defaultPort);
    // A null host marks an expected refusal. Only then is the message compared, and the host and
    // port checks are skipped.
    if (!c.host) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    // The error message is printed only on this failure path, so an address refused by mistake
    // shows why.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
  }
}
