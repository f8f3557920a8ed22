/*
 * Implements SM2 signing, verification, encryption and decryption over byte strings, leaving
 * big-number and point arithmetic to OpenSSL. A key is built by one of the two factories, both of
 * which end in finishKey; that checks it and precomputes the inverse and default Z the operations
 * read later. Signing and encryption share one shape: draw k, compute, start again with a new k on
 * a degenerate result, then write DER. Verification and decryption parse the DER first and touch
 * the curve after that. The curve constants are shared by all calls, while scratch numbers and
 * contexts belong to one call.
 */
#include "proxy/sm2.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>

#include "proxy/gm_crypto.h"

namespace velk::proxy {

namespace {

constexpr size_t FIELD_LEN = 32;

// The curve, made once and only read afterwards.
struct Curve {
  // Both pointers live as long as the process: there is no destructor, so returning the struct by
  // value frees nothing.
  EC_GROUP* group = nullptr;
  BIGNUM* n = nullptr;
  std::string abxy;  // a || b || xG || yG, 32 bytes each
};

// Left-pads to 32 bytes. The fixed width matters because coordinates are concatenated before
// hashing, and a dropped leading zero would shift everything after it.
std::string bnBytes(const BIGNUM* v) {
  std::string out(FIELD_LEN, '\0');
  BN_bn2binpad(v, reinterpret_cast<unsigned char*>(out.data()), FIELD_LEN);
  return out;
}

const Curve& curve() {
  // A function-local static, so the first caller builds it and concurrent first callers wait for
  // it.
  static const Curve c = [] {
    Curve k;
    k.group = EC_GROUP_new_by_curve_name(NID_sm2);
    // get0 lends the group's own order, hence the copy.
    k.n = BN_dup(EC_GROUP_get0_order(k.group));
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    EC_GROUP_get_curve(k.group, p, a, b, nullptr);
    EC_POINT_get_affine_coordinates(k.group, EC_GROUP_get0_generator(k.group), x, y, nullptr);
    k.abxy = bnBytes(a) + bnBytes(b) + bnBytes(x) + bnBytes(y);
    for (BIGNUM* v : {p, a, b, x, y}) BN_free(v);
    return k;
  }();
  return c;
}

struct Ctx {
  // One per call, since a BN_CTX must not be used by two threads at once.
  BN_CTX* ctx = BN_CTX_new();
  ~Ctx() { BN_CTX_free(ctx); }
};

struct Bn {
  BIGNUM* v = BN_new();
  Bn() = default;
  Bn(const Bn&) = delete;
  Bn& operator=(const Bn&) = delete;
  // Wipes before freeing, because these hold k and values derived from the private scalar.
  ~Bn() { BN_clear_free(v); }
  // Lets a Bn be passed straight to BN_ functions; ownership stays here.
  operator BIGNUM*() const { return v; }
};

struct Point {
  EC_POINT* v = EC_POINT_new(curve().group);
  Point() = default;
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  ~Point() { EC_POINT_free(v); }
};

bool xyOf(const EC_POINT* p, std::string* x, std::string* y, BN_CTX* ctx) {
  Bn bx, by;
  // Fails for the point at infinity, which has no affine coordinates; x and y are then left
  // untouched.
  if (EC_POINT_get_affine_coordinates(curve().group, p, bx, by, ctx) != 1) return false;
  *x = bnBytes(bx);
  *y = bnBytes(by);
  return true;
}

bool setBytes(BIGNUM* v, std::string_view bytes) {
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), v) !=
         nullptr;
}

// A scalar in [1, n-1]: the given one, or a random one.
bool pickK(BIGNUM* k, std::string_view fixed) {
  const BIGNUM* n = curve().n;
  // An empty `fixed` asks for a random scalar, so the WithK entry points refuse an empty k before
  // getting here.
  if (!fixed.empty()) {
    if (fixed.size() != FIELD_LEN || !setBytes(k, fixed)) return false;
  } else {
    do {
      // The range is [0, n), so zero has to be drawn again.
      if (BN_priv_rand_range(k, n) != 1) return false;
    } while (BN_is_zero(k));
  }
  // Asks the library for its constant-time paths where it has them, as k must stay secret.
  BN_set_flags(k, BN_FLG_CONSTTIME);
  return !BN_is_zero(k) && BN_cmp(k, n) < 0;
}

bool finishKey(Sm2Key* key, BN_CTX* ctx) {
  const Curve& c = curve();
  // A public key has no d and skips to the point checks, leaving inv1d null.
  if (key->d) {
    BN_set_flags(key->d, BN_FLG_CONSTTIME);
    // d must be in [1, n-2] so that 1 + d is invertible.
    Bn limit;
    BN_sub(limit, c.n, BN_value_one());
    // The limit is n - 1, itself refused: d = n - 1 makes 1 + d equal n, which is 0 mod n and has
    // no inverse.
    if (BN_is_zero(key->d) || BN_cmp(key->d, limit) >= 0) return false;
    Bn one;
    BN_add(one, key->d, BN_value_one());
    key->inv1d = BN_mod_inverse(nullptr, one, c.n, ctx);
    if (!key->inv1d) return false;
  }
  if (!key->pub || EC_POINT_is_at_infinity(c.group, key->pub) || EC_POINT_is_on_curve(c.group, key->pub, ctx) != 1)
    return false;
  // Must follow the point checks, since Z hashes the coordinates of pub.
  key->zDefault = Sm2Z(*key, SM2_DEFAULT_ID);
  return !key->zDefault.empty();
}

std::string zFor(const Sm2Key& key, std::string_view id) {
  // The default ID's Z was computed with the key, which saves a point conversion and a hash per
  // message.
  return id == SM2_DEFAULT_ID ? key.zDefault : Sm2Z(key, id);
}

// e = SM3(Z || M) as a number.
bool digestE(const Sm2Key& key, std::string_view id, std::string_view msg, BIGNUM* e) {
  std::string z = zFor(key, id);
  // Sm2Z answers an empty string on failure, for instance for an ID that is too long.
  if (z.empty()) return false;
  z.append(msg);
  return setBytes(e, Sm3(z));
}

// The key derivation function: SM3(Z || ct) blocks, ct from 1.
std::string kdf(const std::string& z, size_t len) {
  std::string out;
  std::string in = z + std::string(4, '\0');
  for (uint32_t ct = 1; out.size() < len; ct++) {
    // The counter goes in big-endian: block 1 ends in 00 00 00 01. A length of 33 takes two
    // blocks, and the second is cut to one byte.
    for (int i = 0; i < 4; i++) in[z.size() + i] = static_cast<char>(ct >> (24 - 8 * i));
    out += Sm3(in);
  }
  out.resize(len);
  return out;
}

// DER writing.
void derLength(std::string& out, size_t n) {
  // Shortest form by size: 100 is 64, 200 is 81 C8, 300 is 82 01 2C (hex).
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x100) {
    out += '\x81';
    out += static_cast<char>(n);
  } else {
    out += '\x82';
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  }
}

void derItem(std::string& out, char tag, std::string_view body) {
  out += tag;
  derLength(out, body.size());
  out.append(body);
}

// A non-negative integer from big-endian bytes, minimal.
std::string derIntegerBody(std::string_view be) {
  size_t i = 0;
  while (i + 1 < be.size() && be[i] == 0) i++;
  std::string body(be.substr(i));
  // An integer needs at least one byte, so empty input becomes a single 00.
  if (body.empty()) body.assign(1, '\0');
  // A set top bit would read as negative in DER: 80 becomes 00 80, while 00 7F was already cut to
  // 7F.
  if (static_cast<unsigned char>(body[0]) & 0x80) body.insert(body.begin(), '\0');
  return body;
}

// DER reading: one item of `tag` at the front of `in`, strict lengths.
bool derRead(std::string_view& in, char tag, std::string_view* body) {
  // On failure neither `in` nor `body` changes; on success `body` is a view into the caller's
  // buffer and `in` starts after the item.
  if (in.size() < 2 || in[0] != tag) return false;
  size_t len = static_cast<unsigned char>(in[1]), head = 2;
  if (len == 0x81) {
    // 81 7F is refused, because 127 fits the one-byte form.
    if (in.size() < 3 || static_cast<unsigned char>(in[2]) < 0x80) return false;
    len = static_cast<unsigned char>(in[2]);
    head = 3;
  } else if (len == 0x82) {
    // Likewise 82 00 C8 is refused, as 200 fits the 81 form.
    if (in.size() < 4 || in[2] == 0) return false;
    len = static_cast<size_t>(static_cast<unsigned char>(in[2])) << 8 | static_cast<unsigned char>(in[3]);
    head = 4;
  } else if (len > 0x80) {
    return false;
  }
  // The branches above made sure that `head` bytes exist, so the subtraction cannot wrap.
  if (in.size() - head < len) return false;
  *body = in.substr(head, len);
  in.remove_prefix(head + len);
  return true;
}

// A positive integer of at most 32 bytes, minimally encoded.
bool derReadScalar(std::string_view& in, std::string* out) {
  std::string_view b;
  if (!derRead(in, '\x02', &b) || b.empty() || (static_cast<unsigned char>(b[0]) & 0x80)) return false;
  // A leading 00 is allowed just where the next byte has its top bit set: 00 80 passes, 00 7F does
  // not.
  if (b.size() > 1 && b[0] == 0 && !(static_cast<unsigned char>(b[1]) & 0x80)) return false;
  // Dropped before the size test, so a 32-byte value with its top bit set, 33 bytes in DER, still
  // fits. A lone 00 becomes 32 zero bytes, which is why Sm2Verify tests for zero itself.
  if (b[0] == 0) b.remove_prefix(1);
  if (b.size() > FIELD_LEN) return false;
  *out = std::string(FIELD_LEN - b.size(), '\0') + std::string(b);
  return true;
}

bool signWith(const Sm2Key& key, std::string_view id, std::string_view msg, std::string_view fixedK,
              std::string* sig) {
  const Curve& c = curve();
  Ctx cx;
  Bn e, k, r, s, t;
  Point kg;
  // e does not depend on k, so it is computed once and kept across retries.
  if (!key.d || !cx.ctx || !digestE(key, id, msg, e)) return false;
  for (int tries = 0; tries < 64; tries++) {
    if (!pickK(k, fixedK)) return false;
    std::string x1, y1;
    if (EC_POINT_mul(c.group, kg.v, k, nullptr, nullptr, cx.ctx) != 1 || !xyOf(kg.v, &x1, &y1, cx.ctx))
      return false;
    // r = (e + x1) mod n, where x1 is the x coordinate of kG.
    if (!setBytes(t, x1) || BN_mod_add(r, e, t, c.n, cx.ctx) != 1) return false;
    // Not reduced: r is below n and k is in [1, n-1], so the sum stays under 2n and is 0 mod n
    // exactly when it equals n. In that case s would come out as -r, and Sm2Verify rejects r + s =
    // 0.
    BN_add(t, r, k);
    if (BN_is_zero(r) || BN_cmp(t, c.n) == 0) {
      // A fixed k would give the same result on each try, so it fails at once.
      if (!fixedK.empty()) return false;
      continue;
    }
    // s = (1 + d)^-1 (k - r d) mod n
    if (BN_mod_mul(t, r, key.d, c.n, cx.ctx) != 1 || BN_mod_sub(t, k, t, c.n, cx.ctx) != 1 ||
        BN_mod_mul(s, key.inv1d, t, c.n, cx.ctx) != 1)
      return false;
    if (BN_is_zero(s)) {
      if (!fixedK.empty()) return false;
      continue;
    }
    std::string body;
    derItem(body, '\x02', derIntegerBody(bnBytes(r)));
    derItem(body, '\x02', derIntegerBody(bnBytes(s)));
    sig->clear();
    derItem(*sig, '\x30', body);
    return true;
  }
  return false;
}

bool encryptWith(const Sm2Key& key, std::string_view msg, std::string_view fixedK, std::string* out) {
  const Curve& c = curve();
  Ctx cx;
  Bn k;
  Point c1, shared;
  if (msg.empty() || !cx.ctx) return false;
  for (int tries = 0; tries < 64; tries++) {
    if (!pickK(k, fixedK)) return false;
    std::string x1, y1, x2, y2;
    // EC_POINT_mul computes n·G + m·Q: C1 = kG uses the generator term alone, the shared point
    // k·pub the other alone.
    if (EC_POINT_mul(c.group, c1.v, k, nullptr, nullptr, cx.ctx) != 1 || !xyOf(c1.v, &x1, &y1, cx.ctx) ||
        EC_POINT_mul(c.group, shared.v, nullptr, key.pub, k, cx.ctx) != 1 ||
        !xyOf(shared.v, &x2, &y2, cx.ctx))
      return false;
    std::string t = kdf(x2 + y2, msg.size());
    // An all-zero mask would leave the message readable in C2. For a one-byte message that is
    // about one draw in 256, so the retry is really used.
    if (t.find_first_not_of('\0') == std::string::npos) {
      if (!fixedK.empty()) return false;
      continue;
    }
    for (size_t i = 0; i < t.size(); i++) t[i] = static_cast<char>(t[i] ^ msg[i]);
    // Hashes the plaintext between the shared coordinates, so Sm2Decrypt can check it after
    // unmasking.
    std::string c3 = Sm3(x2 + std::string(msg) + y2);
    std::string body;
    derItem(body, '\x02', derIntegerBody(x1));
    derItem(body, '\x02', derIntegerBody(y1));
    derItem(body, '\x04', c3);
    derItem(body, '\x04', t);
    out->clear();
    derItem(*out, '\x30', body);
    return true;
  }
  return false;
}

}  // namespace

Sm2Key::~Sm2Key() {
  BN_clear_free(d);
  BN_clear_free(inv1d);
  EC_POINT_free(pub);
}

std::unique_ptr<Sm2Key> Sm2KeyFromPkey(const EVP_PKEY* pkey, std::string* err) {
  char group[64] = {0};
  size_t glen = 0;
  // pkey may be null. The group name is compared before anything is read from the key.
  if (!pkey || EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &glen) != 1 ||
      std::strcmp(group, "SM2") != 0) {
    *err = "not an SM2 key";
    return nullptr;
  }
  auto key = std::make_unique<Sm2Key>();
  Ctx cx;
  // An uncompressed point takes 65 bytes; the rest is slack.
  unsigned char pub[1 + 2 * FIELD_LEN + 8];
  size_t plen = 0;
  key->pub = EC_POINT_new(curve().group);
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub), &plen) != 1 ||
      EC_POINT_oct2point(curve().group, key->pub, pub, plen, cx.ctx) != 1) {
    *err = "SM2 key without a public point";
    return nullptr;
  }
  // A public key alone has no private scalar; that is not an error here.
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &key->d);
  // A failed lookup leaves an entry in the thread's OpenSSL error queue, where a later TLS call
  // could take it for its own failure.
  ERR_clear_error();
  if (!finishKey(key.get(), cx.ctx)) {
    *err = "invalid SM2 key";
    return nullptr;
  }
  return key;
}

std::unique_ptr<Sm2Key> Sm2KeyFromPrivate(std::string_view d) {
  if (d.size() != FIELD_LEN) return nullptr;
  auto key = std::make_unique<Sm2Key>();
  Ctx cx;
  key->d = BN_new();
  key->pub = EC_POINT_new(curve().group);
  // The range of d is checked afterwards, in finishKey; a refused key is freed by its unique_ptr.
  if (!setBytes(key->d, d) || EC_POINT_mul(curve().group, key->pub, key->d, nullptr, nullptr, cx.ctx) != 1 ||
      !finishKey(key.get(), cx.ctx))
    return nullptr;
  return key;
}

std::string Sm2PublicPoint(const Sm2Key& key) {
  Ctx cx;
  std::string x, y;
  if (!xyOf(key.pub, &x, &y, cx.ctx)) return {};
  return "\x04" + x + y;
}

std::string Sm2Z(const Sm2Key& key, std::string_view id) {
  // The bit length must fit two bytes: 8191 bytes are 65528 bits, 8192 would be 65536. The 16-byte
  // default ID gives 128, written 00 80.
  if (id.size() >= 8192) return {};
  Ctx cx;
  std::string x, y;
  if (!xyOf(key.pub, &x, &y, cx.ctx)) return {};
  size_t bits = id.size() * 8;
  std::string in;
  in += static_cast<char>(bits >> 8);
  in += static_cast<char>(bits & 0xff);
  in.append(id);
  in += curve().abxy;
  in += x;
  in += y;
  return Sm3(in);
}

bool Sm2Sign(const Sm2Key& key, std::string_view id, std::string_view msg, std::string* sig) {
  return signWith(key, id, msg, {}, sig);
}

bool Sm2SignWithK(const Sm2Key& key, std::string_view id, std::string_view msg, std::string_view k,
                  std::string* sig) {
  return !k.empty() && signWith(key, id, msg, k, sig);
}

bool Sm2Verify(const Sm2Key& key, std::string_view id, std::string_view msg, std::string_view sig) {
  const Curve& c = curve();
  std::string_view seq, in = sig;
  std::string rb, sb;
  // Bytes left over, after the sequence or inside it, fail the signature.
  if (!derRead(in, '\x30', &seq) || !in.empty() || !derReadScalar(seq, &rb) || !derReadScalar(seq, &sb) ||
      !seq.empty())
    return false;
  Ctx cx;
  Bn r, s, e, t;
  Point p;
  std::string x1, y1;
  if (!cx.ctx || !setBytes(r, rb) || !setBytes(s, sb) || BN_is_zero(r) || BN_is_zero(s) || BN_cmp(r, c.n) >= 0 ||
      BN_cmp(s, c.n) >= 0 || !digestE(key, id, msg, e))
    return false;
  if (BN_mod_add(t, r, s, c.n, cx.ctx) != 1 || BN_is_zero(t)) return false;
  // With t = r + s, the sum sG + t·pub equals (s(1 + d) + rd)G, which is kG for a genuine
  // signature, so x1 matches the signer's.
  if (EC_POINT_mul(c.group, p.v, s, key.pub, t, cx.ctx) != 1 || !xyOf(p.v, &x1, &y1, cx.ctx)) return false;
  if (!setBytes(t, x1) || BN_mod_add(t, e, t, c.n, cx.ctx) != 1) return false;
  return BN_cmp(t, r) == 0;
}

bool Sm2Encrypt(const Sm2Key& key, std::string_view msg, std::string* out) {
  return encryptWith(key, msg, {}, out);
}

bool Sm2EncryptWithK(const Sm2Key& key, std::string_view msg, std::string_view k, std::string* out) {
  return !k.empty() && encryptWith(key, msg, k, out);
}

bool Sm2Decrypt(const Sm2Key& key, std::string_view ct, std::string* msg) {
  const Curve& c = curve();
  std::string_view seq, in = ct, c3, c2;
  std::string x1, y1;
  // Needs the private scalar. C2 is as long as the message, and an empty one is refused just as
  // encryptWith refuses an empty message.
  if (!key.d || !derRead(in, '\x30', &seq) || !in.empty() || !derReadScalar(seq, &x1) ||
      !derReadScalar(seq, &y1) || !derRead(seq, '\x04', &c3) || !derRead(seq, '\x04', &c2) || !seq.empty() ||
      c3.size() != SM3_LEN || c2.empty())
    return false;
  Ctx cx;
  Bn bx, by;
  Point c1, shared;
  std::string x2, y2;
  // The point comes from the input, so it must be proved on the curve before d multiplies it. d·C1
  // = dkG is the k·pub of encryptWith.
  if (!cx.ctx || !setBytes(bx, x1) || !setBytes(by, y1) ||
      EC_POINT_set_affine_coordinates(c.group, c1.v, bx, by, cx.ctx) != 1 ||
      EC_POINT_is_on_curve(c.group, c1.v, cx.ctx) != 1 ||
      EC_POINT_mul(c.group, shared.v, nullptr, c1.v, key.d, cx.ctx) != 1 || !xyOf(shared.v, &x2, &y2, cx.ctx))
    return false;
  std::string t = kdf(x2 + y2, c2.size());
  if (t.find_first_not_of('\0') == std::string::npos) return false;
  for (size_t i = 0; i < t.size(); i++) t[i] = static_cast<char>(t[i] ^ c2[i]);
  // Compared before *msg is written, so a failed call leaves the caller's string as it was.
  if (!SameBytes(Sm3(x2 + t + y2), c3)) return false;
  *msg = std::move(t);
  return true;
}

}  // namespace velk::proxy
