/*
 * Wraps the crypto library's SM3, HMAC and SM4 calls behind byte strings and two keyed objects.
 * The one-shot digest, MAC and random functions throw when the library fails, while the keyed
 * objects answer false. Sm3Mac and Sm4Cbc each own a library context that SetKey builds and later
 * Compute or Run calls restart for a new message, so SetKey must succeed first. Those calls change
 * the context, so one object cannot serve two threads at once.
 */
#include "proxy/gm_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace velk::proxy {

std::string Sm3(std::string_view data) {
  std::string out(SM3_LEN, '\0');
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n, EVP_sm3(),
                 nullptr) != 1 ||
      n != SM3_LEN)
    throw std::runtime_error("SM3 digest unavailable");
  return out;
}

std::string HmacSm3(std::string_view key, std::string_view data) {
  std::string out(SM3_LEN, '\0');
  unsigned int n = 0;
  if (!HMAC(EVP_sm3(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(),
            reinterpret_cast<unsigned char*>(out.data()), &n) ||
      n != SM3_LEN)
    throw std::runtime_error("HMAC-SM3 unavailable");
  return out;
}

std::string ToHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so a byte from 0x80 up still shifts to an index of 0 to 15: 0xA7 gives 'a', then
  // '7'.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string FromHex(std::string_view hex) {
  // Empty input gives the same empty result as bad input; a caller that must tell them apart
  // checks `hex` itself.
  if (hex.size() % 2) return {};
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

bool SameBytes(std::string_view a, std::string_view b) {
  // Sizes go first, since CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("random generator failed");
  return out;
}

Sm3Mac::~Sm3Mac() { EVP_MAC_CTX_free(ctx); }

bool Sm3Mac::SetKey(std::string_view key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return false;
  EVP_MAC_CTX_free(ctx);
  ctx = EVP_MAC_CTX_new(mac);
  // The new context holds its own reference to the algorithm.
  EVP_MAC_free(mac);
  if (!ctx) return false;
  char digest[] = "SM3";
  // Length 0 makes the library measure the name itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  return EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1;
}

bool Sm3Mac::Compute(std::string_view head, std::string_view body, uint8_t out[SM3_LEN]) {
  size_t n = 0;
  // A null key keeps the one set before.
  return ctx && EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
         EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(head.data()), head.size()) == 1 &&
         EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1 &&
         EVP_MAC_final(ctx, out, &n, SM3_LEN) == 1 && n == SM3_LEN;
}

Sm4Cbc::~Sm4Cbc() { EVP_CIPHER_CTX_free(ctx); }

bool Sm4Cbc::SetKey(std::string_view key, bool forEncryption) {
  // Refused before the old context is freed, so an earlier key stays usable.
  if (key.size() != SM4_KEY_LEN) return false;
  EVP_CIPHER_CTX_free(ctx);
  ctx = EVP_CIPHER_CTX_new();
  encrypt = forEncryption;
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx, EVP_sm4_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        nullptr, encrypt ? 1 : 0) != 1)
    return false;
  // Without padding the output is exactly as long as the input, which Run checks.
  return EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
}

// Each call restarts the chain from `iv`; the -1 keeps the direction given to SetKey. A length of
// 48 is three blocks and runs, 50 leaves 2 bytes over and is refused.
bool Sm4Cbc::Run(const uint8_t iv[SM4_BLOCK], const uint8_t* in, size_t len, uint8_t* out) {
  if (!ctx || len % SM4_BLOCK) return false;
  // A new IV keeps the key schedule.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1) return false;
  int n = 0, tail = 0;
  if (len && EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len)) != 1) return false;
  if (EVP_CipherFinal_ex(ctx, out + n, &tail) != 1) return false;
  return static_cast<size_t>(n + tail) == len;
}

}  // namespace velk::proxy
