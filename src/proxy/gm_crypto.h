#pragma once
// SM3, HMAC-SM3 and SM4-CBC over the crypto library, for the GM/T TLS layer.
// Byte strings are held in std::string.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace velk::proxy {

inline constexpr size_t SM3_LEN = 32;
inline constexpr size_t SM4_BLOCK = 16;
inline constexpr size_t SM4_KEY_LEN = 16;

// SM3 digest of `data`.
std::string Sm3(std::string_view data);
// HMAC-SM3 of `data` under `key`.
std::string HmacSm3(std::string_view key, std::string_view data);
// Lower-case hexadecimal of bytes, and back (empty on bad input).
std::string ToHex(std::string_view bytes);
std::string FromHex(std::string_view hex);
// Compares without an early exit.
bool SameBytes(std::string_view a, std::string_view b);
// `n` bytes from the crypto library's generator.
std::string RandomBytes(size_t n);

// HMAC-SM3 with a fixed key, run many times.
struct Sm3Mac {
  EVP_MAC_CTX* ctx = nullptr;

  Sm3Mac() = default;
  Sm3Mac(const Sm3Mac&) = delete;
  Sm3Mac& operator=(const Sm3Mac&) = delete;
  ~Sm3Mac();

  bool SetKey(std::string_view key);
  // The MAC of the concatenation of the two parts.
  bool Compute(std::string_view head, std::string_view body, uint8_t out[SM3_LEN]);
};

// SM4-CBC with a fixed key and no padding; the IV is given per call.
struct Sm4Cbc {
  EVP_CIPHER_CTX* ctx = nullptr;
  bool encrypt = true;

  Sm4Cbc() = default;
  Sm4Cbc(const Sm4Cbc&) = delete;
  Sm4Cbc& operator=(const Sm4Cbc&) = delete;
  ~Sm4Cbc();

  bool SetKey(std::string_view key, bool forEncryption);
  // Runs `len` bytes (a multiple of the block) from `in` to `out`, which may
  // be the same place.
  bool Run(const uint8_t iv[SM4_BLOCK], const uint8_t* in, size_t len, uint8_t* out);
};

}  // namespace velk::proxy
