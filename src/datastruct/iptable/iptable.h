#pragma once
// Allow-list of client addresses: single addresses and CIDR networks.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velk::iptable {

// A parsed address: 4 bytes for IPv4 (also when written IPv4-mapped), else 16.
struct IPAddr {
  std::array<uint8_t, 16> b{};
  int len = 0;  // 4 or 16; 0 when not an address
};

// A network: its base address (host bits cleared) and prefix length.
struct IPNet {
  IPAddr base;
  int prefix = 0;
  bool Contains(const IPAddr& ip) const;
};

struct subnet {
  std::string str;  // the entry exactly as configured
  IPNet ipnet;
};

struct IPFilter {
  std::unordered_set<std::string> ips;  // canonical texts
  std::vector<subnet> subnets;          // in the order added

  // Adds an address or a CIDR network; false when the entry is neither.
  bool AllowIP(std::string_view entry);
  // Whether a peer address text is allowed.
  bool Allowed(std::string_view address) const;
};

// Reads a plain address; false when the text is not one.
bool ParseIP(std::string_view text, IPAddr* out);
// Reads "address/prefix"; false when the text is not a network.
bool ParseCIDR(std::string_view text, IPAddr* ip, IPNet* net);
// Dotted decimal for IPv4, the shortest standard form for IPv6.
std::string CanonicalText(const IPAddr& ip);

}  // namespace velk::iptable
