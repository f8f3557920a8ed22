#pragma once
// The GM/T TLS key schedule: the PRF over HMAC-SM3, the master secret, the
// key block of ECC_SM4_CBC_SM3 and the Finished values.
#include <cstddef>
#include <string>
#include <string_view>

namespace velk::proxy {

inline constexpr size_t TLCP_RANDOM_LEN = 32;
inline constexpr size_t TLCP_MASTER_LEN = 48;
inline constexpr size_t TLCP_PREMASTER_LEN = 48;
inline constexpr size_t TLCP_MAC_KEY_LEN = 32;
inline constexpr size_t TLCP_ENC_KEY_LEN = 16;
inline constexpr size_t TLCP_IV_LEN = 16;
inline constexpr size_t TLCP_VERIFY_LEN = 12;

// P_SM3(secret, label || seed), `len` bytes.
std::string TlcpPrf(std::string_view secret, std::string_view label, std::string_view seed, size_t len);

std::string TlcpMasterSecret(std::string_view premaster, std::string_view clientRandom,
                             std::string_view serverRandom);

// The key block cut into its parts, in this order.
struct TlcpKeys {
  std::string clientMac, serverMac;
  std::string clientKey, serverKey;
  std::string clientIV, serverIV;
};

TlcpKeys TlcpKeyBlock(std::string_view master, std::string_view clientRandom, std::string_view serverRandom);

// verify_data of a Finished: `client` picks the label; `transcript` is every
// handshake message so far.
std::string TlcpFinished(std::string_view master, bool client, std::string_view transcript);

}  // namespace velk::proxy
