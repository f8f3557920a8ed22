/*
 * Decides whether a peer address is on an allow-list. AllowIP sorts each entry into a set of
 * canonical address texts or a list of networks, and Allowed looks in the set first, then tries
 * the networks one by one. Both parse through ParseIP, which folds IPv4-mapped IPv6 into plain
 * IPv4, so either spelling of an address matches the other. With no entries, nothing is allowed.
 */
#include "datastruct/iptable/iptable.h"

#include <arpa/inet.h>

#include <cstring>

#include "util/strconv.h"

namespace velk::iptable {

namespace {

bool isV4Mapped(const uint8_t* b) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, prefix, 12) == 0;
}

// Prefix length: decimal digits without leading zeros, within 0..max.
bool parsePrefix(std::string_view s, int max, int* out) {
  int64_t v;
  if (s.size() > 3 || !util::String2ll(s, &v) || v < 0 || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

bool ParseIP(std::string_view text, IPAddr* out) {
  if (text.empty() || text.size() > 64) return false;
  // inet_pton needs a terminated string, which a string_view does not promise; the 64-byte limit
  // leaves room for the terminator.
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddr ip;
  if (inet_pton(AF_INET, buf, ip.b.data()) == 1) {
    ip.len = 4;
  } else if (inet_pton(AF_INET6, buf, ip.b.data()) == 1) {
    if (isV4Mapped(ip.b.data())) {
      // The IPv4 part is the last 4 of the 16 bytes; it moves to the front and the rest is zeroed
      // to match a natively parsed IPv4 address.
      std::memmove(ip.b.data(), ip.b.data() + 12, 4);
      std::memset(ip.b.data() + 4, 0, 12);
      ip.len = 4;
    } else {
      ip.len = 16;
    }
  } else {
    return false;
  }
  *out = ip;
  return true;
}

bool ParseCIDR(std::string_view text, IPAddr* ip, IPNet* net) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addr = text.substr(0, slash);
  // The family follows the text, so "::ffff:a.b.c.d/n" is an IPv6 network.
  bool v6Text = addr.find(':') != std::string_view::npos;
  IPAddr a;
  if (!ParseIP(addr, &a)) return false;
  int max = v6Text ? 128 : 32;
  int prefix;
  if (!parsePrefix(text.substr(slash + 1), max, &prefix)) return false;
  IPNet n;
  n.base = a;
  // An IPv4-mapped network is the IPv4 network under its last 32 bits.
  if (v6Text && a.len == 4) prefix = prefix > 96 ? prefix - 96 : 0;
  n.prefix = prefix;
  for (int i = 0; i < n.base.len; i++) {
    int bits = prefix - i * 8;
    // Mask for byte i: with prefix 20, bytes 0 and 1 get 0xff, byte 2 has 4 bits left and gets
    // 0xf0, byte 3 gets 0.
    uint8_t m = bits >= 8 ? 0xff : bits <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
    n.base.b[i] &= m;
  }
  *ip = a;
  *net = n;
  return true;
}

bool IPNet::Contains(const IPAddr& ip) const {
  IPAddr x = ip;
  if (base.len == 16 && x.len == 4) return false;
  if (base.len == 4 && x.len != 4) return false;
  for (int i = 0; i < base.len; i++) {
    int bits = prefix - i * 8;
    uint8_t m = bits >= 8 ? 0xff : bits <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
    // Only the address is masked, because ParseCIDR has already cleared the host bits of the base.
    if ((x.b[i] & m) != base.b[i]) return false;
  }
  return true;
}

std::string CanonicalText(const IPAddr& ip) {
  char buf[INET6_ADDRSTRLEN];
  if (ip.len == 4) {
    inet_ntop(AF_INET, ip.b.data(), buf, sizeof buf);
  } else if (ip.len == 16) {
    inet_ntop(AF_INET6, ip.b.data(), buf, sizeof buf);
  } else {
    return "";
  }
  return buf;
}

bool IPFilter::AllowIP(std::string_view entry) {
  IPAddr ip;
  IPNet net;
  if (!ParseCIDR(entry, &ip, &net)) {
    if (!ParseIP(entry, &ip)) return false;
    ips.insert(CanonicalText(ip));
    return true;
  }
  if (net.prefix == net.base.len * 8) {
    ips.insert(CanonicalText(ip));
    return true;
  }
  for (const subnet& s : subnets)
    if (s.str == entry) return true;
  subnets.push_back(subnet{std::string(entry), net});
  return true;
}

bool IPFilter::Allowed(std::string_view address) const {
  IPAddr ip;
  if (!ParseIP(address, &ip)) return false;
  if (ips.count(CanonicalText(ip))) return true;
  for (const subnet& s : subnets)
    if (s.ipnet.Contains(ip)) return true;
  return false;
}

}  // namespace velk::iptable
