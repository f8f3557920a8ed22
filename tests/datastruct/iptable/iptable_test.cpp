/*
 * Exercises a filter that decides whether a peer address may connect. AllowIP parses an entry and
 * stores a single address as canonical text in ips or a network in subnets, and Allowed then
 * matches a peer against both. The canonical form is what lets different spellings of one address
 * meet.
 */
#include "datastruct/iptable/iptable.h"

#include <gtest/gtest.h>

namespace velk::iptable {
namespace {

struct AllowCase {
  std::vector<std::string> entries;
  std::string peer;
  bool allowed;
};

// GoogleTest finds this by argument-dependent lookup and names the case by its peer in messages.
void PrintTo(const AllowCase& c, std::ostream* os) { *os << c.peer; }

class AllowedTable : public ::testing::TestWithParam<AllowCase> {};

TEST_P(AllowedTable, Decides) {
  const AllowCase& c = GetParam();
  IPFilter f;
  // A refused entry stops the test here. Otherwise a case that expects false would pass with an
  // empty filter.
  for (const auto& e : c.entries) ASSERT_TRUE(f.AllowIP(e)) << e;
  EXPECT_EQ(f.Allowed(c.peer), c.allowed) << c.peer;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllowedTable,
    ::testing::Values(
        AllowCase{{"192.168.1.0/24"}, "192.168.1.77", true},
        AllowCase{{"192.168.1.0/24"}, "192.168.2.1", false},
        AllowCase{{"10.0.0.0/8"}, "10.1.2.3", true},
        AllowCase{{"10.0.0.0/8"}, "192.168.1.1", false},
        AllowCase{{"10.1.2.3/32"}, "10.1.2.3", true},
        AllowCase{{"10.1.2.3/32"}, "10.1.2.4", false},
        // Host bits in a network entry are ignored.
        AllowCase{{"192.168.1.5/24"}, "192.168.1.200", true},
        AllowCase{{"fe80::1"}, "fe80:0:0:0:0:0:0:1", true},
        AllowCase{{"FE80::1"}, "fe80::1", true},
        AllowCase{{"::1"}, "::1", true},
        AllowCase{{"::1"}, "::2", false},
        AllowCase{{"2001:db8::/32"}, "2001:db8:ffff::1", true},
        AllowCase{{"2001:db8::/32"}, "2001:db9::1", false},
        AllowCase{{"2001:db8::5/128"}, "2001:db8::5", true},
        // IPv4-mapped peers are compared as IPv4.
        AllowCase{{"127.0.0.1"}, "::ffff:127.0.0.1", true},
        AllowCase{{"::ffff:127.0.0.1"}, "127.0.0.1", true},
        AllowCase{{"10.0.0.0/8"}, "::ffff:10.9.9.9", true},
        // An IPv4 network never holds a plain IPv6 peer and the reverse.
        AllowCase{{"0.0.0.0/0"}, "::1", false},
        AllowCase{{"::/0"}, "1.2.3.4", false},
        AllowCase{{"0.0.0.0/0"}, "8.8.8.8", true},
        // Not an address at all.
        AllowCase{{"10.0.0.0/8"}, "localhost", false},
        AllowCase{{"10.0.0.0/8"}, "", false},
        AllowCase{{"10.0.0.0/8"}, "10.1.2.3:6359", false},
        // Single addresses first, then networks in order.
        AllowCase{{"1.1.1.1", "172.16.0.0/12"}, "172.20.1.1", true}));

TEST(IPFilter, RefusesEntriesThatAreNotAddresses) {
  IPFilter f;
  // Prefix lengths may not exceed 32 for IPv4 and 128 for IPv6, and a leading zero as in /08 is
  // refused.
  for (const char* e : {"localhost", "", "10.0.0.0/33", "::/129", "10.0.0/8", "1.2.3.4/",
                        "1.2.3.4/x", "1.2.3.4/08", "/8"}) {
    EXPECT_FALSE(f.AllowIP(e)) << e;
  }
  // A refused entry must leave no trace in either container.
  EXPECT_TRUE(f.ips.empty());
  EXPECT_TRUE(f.subnets.empty());
}

TEST(IPFilter, SingleAddressesStoredCanonically) {
  IPFilter f;
  // A /32 covers exactly one IPv4 address, so it is stored as a single address without its suffix.
  ASSERT_TRUE(f.AllowIP("10.1.2.3/32"));
  ASSERT_TRUE(f.AllowIP("2001:DB8:0:0:0:0:0:1"));
  ASSERT_TRUE(f.AllowIP("::ffff:192.0.2.1"));
  EXPECT_TRUE(f.subnets.empty());
  EXPECT_EQ(f.ips.count("10.1.2.3"), 1u);
  EXPECT_EQ(f.ips.count("2001:db8::1"), 1u);
  EXPECT_EQ(f.ips.count("192.0.2.1"), 1u);
}

TEST(IPFilter, SameNetworkTwiceKeepsOneSubnet) {
  IPFilter f;
  EXPECT_TRUE(f.AllowIP("10.0.0.0/8"));
  EXPECT_TRUE(f.AllowIP("10.0.0.0/8"));
  ASSERT_EQ(f.subnets.size(), 1u);
  EXPECT_EQ(f.subnets[0].str, "10.0.0.0/8");
  // A differently written entry is a separate record.
  EXPECT_TRUE(f.AllowIP("10.1.0.0/8"));
  // Both entries cover the same addresses, since host bits are ignored in matching, but their
  // texts differ.
  EXPECT_EQ(f.subnets.size(), 2u);
}

TEST(IPFilter, EmptyFilterAllowsNothing) {
  IPFilter f;
  // Having no entries means that nobody is let in, not that everyone is.
  EXPECT_FALSE(f.Allowed("127.0.0.1"));
}

TEST(IPFilter, CanonicalIPv6Form) {
  // Leading zeros go and one run of zero groups becomes "::". When two runs are equally long, as
  // in the third case, the first is shortened.
  struct C {
    const char* in;
    const char* out;
  } cases[] = {{"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329"},
               {"0:0:0:0:0:0:0:1", "::1"},
               {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
               {"::ffff:10.0.0.1", "10.0.0.1"}};
  for (const auto& c : cases) {
    IPAddr ip;
    ASSERT_TRUE(ParseIP(c.in, &ip)) << c.in;
    EXPECT_EQ(CanonicalText(ip), c.out) << c.in;
  }
}

}  // namespace
}  // namespace velk::iptable
