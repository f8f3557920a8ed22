#pragma once
// SM2 over the SM2 curve: signatures with SM3 and an ID (DER r, s), and
// public-key encryption (DER C1 C3 C2). Point arithmetic is the crypto
// library's; the formulas are here so that k can be fixed for known answers.
#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct bignum_st BIGNUM;
typedef struct ec_point_st EC_POINT;

namespace velk::proxy {

// The ID signatures use unless another is agreed.
inline constexpr std::string_view SM2_DEFAULT_ID = "1234567812345678";

struct Sm2Key {
  BIGNUM* d = nullptr;      // private scalar; null for a public key
  BIGNUM* inv1d = nullptr;  // (1 + d)^-1 mod n
  EC_POINT* pub = nullptr;
  std::string zDefault;     // Z of the public key with the default ID

  Sm2Key() = default;
  Sm2Key(const Sm2Key&) = delete;
  Sm2Key& operator=(const Sm2Key&) = delete;
  ~Sm2Key();
};

// The key of a PEM/DER-loaded key object; null with `err` unless it is an
// SM2 key.
std::unique_ptr<Sm2Key> Sm2KeyFromPkey(const EVP_PKEY* pkey, std::string* err);
// A key pair from a 32-byte private scalar (known answers).
std::unique_ptr<Sm2Key> Sm2KeyFromPrivate(std::string_view d);
// The uncompressed public point 04 || x || y.
std::string Sm2PublicPoint(const Sm2Key& key);

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA).
std::string Sm2Z(const Sm2Key& key, std::string_view id);

// Signs SM3(Z || msg) with a random k: DER SEQUENCE { r, s }.
bool Sm2Sign(const Sm2Key& key, std::string_view id, std::string_view msg, std::string* sig);
// The same with a given 32-byte k (known answers only).
bool Sm2SignWithK(const Sm2Key& key, std::string_view id, std::string_view msg, std::string_view k,
                  std::string* sig);
bool Sm2Verify(const Sm2Key& key, std::string_view id, std::string_view msg, std::string_view sig);

// Encrypts to the public key with a random k: DER SEQUENCE { x1, y1, C3, C2 }.
bool Sm2Encrypt(const Sm2Key& key, std::string_view msg, std::string* out);
// The same with a given 32-byte k (known answers only).
bool Sm2EncryptWithK(const Sm2Key& key, std::string_view msg, std::string_view k, std::string* out);
// Decrypts and checks C3; false for anything malformed or altered.
bool Sm2Decrypt(const Sm2Key& key, std::string_view ct, std::string* msg);

}  // namespace velk::proxy
