/*
 * Derives the connection's secrets by stretching HMAC-SM3 output: premaster to master secret, then
 * master secret to record keys and Finished values.
 */
#include "proxy/tlcp_keys.h"

#include "proxy/gm_crypto.h"

namespace velk::proxy {

std::string TlcpPrf(std::string_view secret, std::string_view label, std::string_view seed, size_t len) {
  std::string labelSeed = std::string(label) + std::string(seed);
  std::string out;
  std::string a = labelSeed;  // A(0)
  // Each round chains `a` and adds one 32-byte digest, and the surplus is cut off. A 48-byte
  // master secret takes two rounds, 64 bytes, and keeps the first 48.
  while (out.size() < len) {
    a = HmacSm3(secret, a);
    out += HmacSm3(secret, a + labelSeed);
  }
  out.resize(len);
  return out;
}

std::string TlcpMasterSecret(std::string_view premaster, std::string_view clientRandom,
                             std::string_view serverRandom) {
  return TlcpPrf(premaster, "master secret", std::string(clientRandom) + std::string(serverRandom),
                 TLCP_MASTER_LEN);
}

TlcpKeys TlcpKeyBlock(std::string_view master, std::string_view clientRandom, std::string_view serverRandom) {
  constexpr size_t total = 2 * (TLCP_MAC_KEY_LEN + TLCP_ENC_KEY_LEN + TLCP_IV_LEN);
  // The server random comes first here, the reverse of the master secret's seed; swapping them
  // gives keys the client does not share. The total is 2 * (32 + 16 + 16) = 128 bytes.
  std::string block =
      TlcpPrf(master, "key expansion", std::string(serverRandom) + std::string(clientRandom), total);
  TlcpKeys k;
  size_t at = 0;
  auto cut = [&](std::string* part, size_t n) {
    *part = block.substr(at, n);
    at += n;
  };
  cut(&k.clientMac, TLCP_MAC_KEY_LEN);
  cut(&k.serverMac, TLCP_MAC_KEY_LEN);
  cut(&k.clientKey, TLCP_ENC_KEY_LEN);
  cut(&k.serverKey, TLCP_ENC_KEY_LEN);
  cut(&k.clientIV, TLCP_IV_LEN);
  cut(&k.serverIV, TLCP_IV_LEN);
  return k;
}

std::string TlcpFinished(std::string_view master, bool client, std::string_view transcript) {
  return TlcpPrf(master, client ? "client finished" : "server finished", Sm3(transcript), TLCP_VERIFY_LEN);
}

}  // namespace velk::proxy
