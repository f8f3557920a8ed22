// Known answers of SM3, SM4, the key schedule, records and SM2, checked
// against published values, a Python reference script and the openssl
// command.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "proxy/gm_crypto.h"
#include "proxy/sm2.h"
#include "proxy/tlcp_keys.h"
#include "proxy/tlcp_record.h"
#include "support/server.h"

namespace velk::proxy {
namespace {

// One line of output of a shell command (trailing newline removed).
std::string run(const std::string& cmd) {
  // Captures standard output alone and ignores the exit status. A command that fails without
  // output yields an empty string, which then fails the comparison with the expected text.
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string reference(const std::string& args) {
  // VELK_SOURCE_DIR is a string literal joined to its neighbours at compile time. `args` passes
  // through the shell, so a caller has to quote a piece that may be empty.
  return run("python3 " VELK_SOURCE_DIR "/tests/proxy/gm_reference.py " + args);
}

std::string hexOf(const std::string& text) { return ToHex(text); }

// The private key behind the Sm2Test cases, in hex. Being fixed, it allows public point, signature
// and ciphertext to be compared byte for byte.
const std::string kD = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
// The per-operation number that is normally drawn at random, pinned so that signing and encrypting
// give repeatable output. Outside a test it must be fresh each time: two signatures sharing it
// give the private key away.
const std::string kK = "59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21";

TEST(GmKnownAnswers, Sm3) {
  // "abc" fits one 64-byte block together with its padding; the second message fills the block, so
  // the padding needs another.
  struct Case {
    std::string in, digest;
  } cases[] = {
      {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {std::string(64, 'x').replace(0, 64, "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd"),
       "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(Sm3(c.in)), c.digest) << c.in;
}

TEST(GmKnownAnswers, Sm4SingleBlockBothWays) {
  std::string key = FromHex("0123456789abcdeffedcba9876543210");
  std::string expect = FromHex("681edf34d206965e86b3e94f536e4246");
  uint8_t zero[SM4_BLOCK] = {0};
  Sm4Cbc enc, dec;
  ASSERT_TRUE(enc.SetKey(key, true));
  ASSERT_TRUE(dec.SetKey(key, false));
  // Input and output are the same buffer in both runs, so this also covers working in place.
  std::string block = key;  // plaintext equals the key in the published vector
  // One CBC block under a zero IV is the plain block cipher.
  ASSERT_TRUE(enc.Run(zero, reinterpret_cast<uint8_t*>(block.data()), 16, reinterpret_cast<uint8_t*>(block.data())));
  EXPECT_EQ(ToHex(block), ToHex(expect));
  ASSERT_TRUE(dec.Run(zero, reinterpret_cast<uint8_t*>(block.data()), 16, reinterpret_cast<uint8_t*>(block.data())));
  EXPECT_EQ(block, key);
  // Lengths off the block are refused.
  EXPECT_FALSE(enc.Run(zero, reinterpret_cast<uint8_t*>(block.data()), 15, reinterpret_cast<uint8_t*>(block.data())));
  EXPECT_FALSE(enc.SetKey("short", true));
}

TEST(GmKnownAnswers, PrfAgainstReference) {
  // The hash yields 32 bytes at a time, so the lengths cover a cut second block (48), exactly four
  // blocks (128), less than one (12) and a cut fourth (100). The last secret is longer than the
  // 64-byte block, which makes HMAC hash it first.
  struct Case {
    std::string secret, label, seed;
    size_t len;
  } cases[] = {
      {std::string(48, '\x0b'), "master secret", std::string(64, '\x5a'), 48},
      {"k", "key expansion", "seed", 128},
      {std::string(32, '\xff'), "client finished", std::string(32, '\x01'), 12},
      {"a longer secret than one block of the hash function, past sixty-four bytes of it", "x", "", 100},
  };
  for (const auto& c : cases) {
    std::string got = ToHex(TlcpPrf(c.secret, c.label, c.seed, c.len));
    // The quotes keep the empty seed of the last case as an argument of its own.
    EXPECT_EQ(got, reference("prf '" + hexOf(c.secret) + "' '" + hexOf(c.label) + "' '" + hexOf(c.seed) + "' " +
                             std::to_string(c.len)))
        << c.label << " " << c.len;
    // Guards against both sides being empty, which the comparison above would accept.
    EXPECT_EQ(got.size(), c.len * 2);
  }
}

TEST(GmKnownAnswers, KeyScheduleAgainstReference) {
  // 48 bytes: two for the version and 46 more.
  std::string pre = "\x01\x01" + std::string(46, '\x42');
  std::string cr(32, '\x11'), sr(32, '\x22');
  std::string master = TlcpMasterSecret(pre, cr, sr);
  // The master secret takes the client random first, the key expansion below the server random
  // first. Swapped, either would still give output of the right length.
  EXPECT_EQ(ToHex(master), reference("prf " + ToHex(pre) + " " + hexOf("master secret") + " " + ToHex(cr + sr) + " 48"));
  // The key block in its order: MAC keys, SM4 keys, IVs; client first.
  std::string block =
      FromHex(reference("prf " + ToHex(master) + " " + hexOf("key expansion") + " " + ToHex(sr + cr) + " 128"));
  // Two MAC keys of 32 bytes, two keys and two IVs of 16 make 128. It is an ASSERT because substr
  // throws when its start lies past the end of a shorter block.
  ASSERT_EQ(block.size(), 128u);
  TlcpKeys k = TlcpKeyBlock(master, cr, sr);
  EXPECT_EQ(k.clientMac, block.substr(0, 32));
  EXPECT_EQ(k.serverMac, block.substr(32, 32));
  EXPECT_EQ(k.clientKey, block.substr(64, 16));
  EXPECT_EQ(k.serverKey, block.substr(80, 16));
  EXPECT_EQ(k.clientIV, block.substr(96, 16));
  EXPECT_EQ(k.serverIV, block.substr(112, 16));
  // The explicit length of 4 is needed because the bytes contain zeros, which would end a C
  // string. They are two handshake messages, each with a type and a three-byte length: 3 for
  // "abc", then 0.
  std::string transcript = std::string("\x01\x00\x00\x03", 4) + "abc" + std::string("\x02\x00\x00\x00", 4);
  EXPECT_EQ(ToHex(TlcpFinished(master, true, transcript)),
            reference("finished " + ToHex(master) + " client " + ToHex(transcript)));
  EXPECT_EQ(ToHex(TlcpFinished(master, false, transcript)),
            reference("finished " + ToHex(master) + " server " + ToHex(transcript)));
  // The two roles must give different values, or a peer could send back the Finished it received
  // as its own.
  EXPECT_NE(TlcpFinished(master, true, transcript), TlcpFinished(master, false, transcript));
}

TEST(GmKnownAnswers, RecordBytesAgainstReference) {
  std::string macKey(32, '\x33'), encKey = FromHex("00112233445566778899aabbccddeeff");
  std::string iv = FromHex("0f0e0d0c0b0a09080706050403020100");
  // Lengths sit around the 16-byte block: with the 32-byte MAC, 15 bytes of data leave room for a
  // single byte of padding, while 16 need a whole block of it. Sequence number 300 takes two
  // bytes, and the long one differs in all eight, so a wrong byte order shows.
  struct Case {
    uint8_t type;
    uint64_t seq;
    size_t len;
  } cases[] = {{TLCP_APPLICATION_DATA, 0, 0},  {TLCP_APPLICATION_DATA, 1, 1}, {TLCP_HANDSHAKE, 7, 15},
               {TLCP_APPLICATION_DATA, 2, 16}, {TLCP_ALERT, 300, 2},          {TLCP_APPLICATION_DATA, 0x0102030405060708ull, 100},
               {TLCP_APPLICATION_DATA, 9, TLCP_MAX_PLAIN}};
  for (const auto& c : cases) {
    std::string data(c.len, '\0');
    // Starts 7, 38, 69 and runs through all 256 byte values before repeating, so swapped or
    // shifted blocks change the data.
    for (size_t i = 0; i < c.len; i++) data[i] = static_cast<char>(i * 31 + 7);
    TlcpRecordState seal;
    ASSERT_TRUE(seal.SetKeys(macKey, encKey, true));
    seal.seq = c.seq;
    std::string rec;
    ASSERT_TRUE(TlcpSealWithIV(seal, c.type, data, iv, &rec));
    // The number is not sent with the record; both ends count for themselves, so sealing must
    // advance it by exactly one.
    EXPECT_EQ(seal.seq, c.seq + 1);
    std::string want = reference("record " + ToHex(macKey) + " " + ToHex(encKey) + " " + ToHex(iv) + " " +
                                 std::to_string(c.seq) + " " + std::to_string(c.type) + " '" + ToHex(data) + "'");
    EXPECT_EQ(ToHex(rec), want) << "len " << c.len;
    // And it opens back under the same sequence number only.
    TlcpHeader h;
    ASSERT_EQ(TlcpParseHeader(reinterpret_cast<const uint8_t*>(rec.data()), &h), 0);
    // The length field covers what follows the header, the IV included.
    EXPECT_EQ(h.length, rec.size() - TLCP_HEADER_LEN);
    TlcpRecordState open;
    ASSERT_TRUE(open.SetKeys(macKey, encKey, false));
    open.seq = c.seq;
    std::string plain;
    EXPECT_EQ(TlcpOpen(open, c.type, std::string_view(rec).substr(TLCP_HEADER_LEN), &plain), 0);
    EXPECT_EQ(plain, data);
    // The first open moved the sequence number on, so the same bytes now fail their MAC: a
    // replayed record is refused.
    EXPECT_EQ(TlcpOpen(open, c.type, std::string_view(rec).substr(TLCP_HEADER_LEN), &plain), TLCP_BAD_RECORD_MAC);
  }
}

TEST(GmRecords, DamagedRecordsAreRefused) {
  std::string macKey(32, '\x01'), encKey(16, '\x02');
  TlcpRecordState seal;
  ASSERT_TRUE(seal.SetKeys(macKey, encKey, true));
  std::string rec;
  ASSERT_TRUE(TlcpSeal(seal, TLCP_APPLICATION_DATA, "hello, records", &rec));
  std::string frag = rec.substr(TLCP_HEADER_LEN);
  // The text is 14 bytes, so with MAC and padding it fills 48, and 64 with the IV. The flipped IV
  // byte alters the first plaintext byte, which the MAC covers. The damaged fragments all expect
  // the same alert, so that bad padding cannot be told from a bad MAC.
  struct Case {
    const char* what;
    std::string fragment;
    uint8_t type;
    uint8_t alert;
  } cases[] = {
      {"intact", frag, TLCP_APPLICATION_DATA, 0},
      {"other type in the MAC", frag, TLCP_HANDSHAKE, TLCP_BAD_RECORD_MAC},
      {"flipped IV byte", std::string(1, static_cast<char>(frag[0] ^ 1)) + frag.substr(1), TLCP_APPLICATION_DATA,
       TLCP_BAD_RECORD_MAC},
      {"flipped last byte", frag.substr(0, frag.size() - 1) + static_cast<char>(frag.back() ^ 0x80),
       TLCP_APPLICATION_DATA, TLCP_BAD_RECORD_MAC},
      {"cut by a block", frag.substr(0, frag.size() - 16), TLCP_APPLICATION_DATA, TLCP_BAD_RECORD_MAC},
      {"not whole blocks", frag.substr(0, frag.size() - 3), TLCP_APPLICATION_DATA, TLCP_BAD_RECORD_MAC},
      {"IV only", frag.substr(0, 16), TLCP_APPLICATION_DATA, TLCP_BAD_RECORD_MAC},
      {"empty", "", TLCP_APPLICATION_DATA, TLCP_BAD_RECORD_MAC},
  };
  for (const auto& c : cases) {
    // A new state per case, so that the sequence number is again the one the record was sealed
    // under.
    TlcpRecordState open;
    ASSERT_TRUE(open.SetKeys(macKey, encKey, false));
    std::string plain;
    EXPECT_EQ(TlcpOpen(open, c.type, c.fragment, &plain), c.alert) << c.what;
    if (c.alert == 0) {
      EXPECT_EQ(plain, "hello, records");
    }
  }
  // Headers: the version, the type and the length limit are checked.
  struct HeaderCase {
    // Five bytes: type, two of version, two of length. 0x4800 is 18432, that is 2^14 + 2048, and
    // still accepted; 0x4801 is one too many.
    std::string bytes;
    uint8_t alert;
  } headers[] = {{std::string("\x17\x01\x01\x00\x10", 5), 0},
                 {std::string("\x17\x03\x03\x00\x10", 5), TLCP_PROTOCOL_VERSION},
                 {std::string("\x18\x01\x01\x00\x10", 5), TLCP_UNEXPECTED_MESSAGE},
                 {std::string("\x16\x01\x01\x48\x01", 5), TLCP_RECORD_OVERFLOW},
                 {std::string("\x16\x01\x01\x48\x00", 5), 0}};
  for (const auto& h : headers) {
    TlcpHeader out;
    EXPECT_EQ(TlcpParseHeader(reinterpret_cast<const uint8_t*>(h.bytes.data()), &out), h.alert) << ToHex(h.bytes);
  }
}

// A PEM file of the key pair, for the openssl command.
std::string writeKeyPem(const Sm2Key& key, const std::string& path) {
  // The private part comes from kD, not from `key`, so the pair is consistent only for a key made
  // from kD.
  BIGNUM* d = BN_bin2bn(reinterpret_cast<const unsigned char*>(FromHex(kD).data()), 32, nullptr);
  std::string pub = Sm2PublicPoint(key);
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  // The builder refers to `d` and `pub` until this call, so neither may be released earlier.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* pkey = nullptr;
  // EXPECT rather than ASSERT, which works only in functions returning void.
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params), 1);
  FILE* f = fopen(path.c_str(), "w");
  // Without a cipher the file is written unencrypted, so the openssl command asks for no password.
  EXPECT_EQ(PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr), 1);
  fclose(f);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  BN_free(d);
  return path;
}

// GoogleTest builds a new fixture for each test, so tests share neither directory nor key file.
struct Sm2Test : ::testing::Test {
  std::string dir = test::MakeTempDir();
  std::unique_ptr<Sm2Key> key = Sm2KeyFromPrivate(FromHex(kD));
  std::string pem;
  void SetUp() override {
    // A failed ASSERT here keeps the test body from running and dereferencing a null key.
    ASSERT_NE(key, nullptr);
    pem = writeKeyPem(*key, dir + "/key.pem");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string file(const std::string& name, const std::string& bytes) {
    test::WriteFile(dir + "/" + name, bytes);
    return dir + "/" + name;
  }
  bool opensslVerifies(const std::string& msg, const std::string& sig) {
    // The command hashes the message itself, together with the ID, so distid must equal the ID
    // used for signing. Exit status 0 means the signature verified.
    return std::system(("openssl pkeyutl -verify -inkey " + pem + " -rawin -digest sm3 -pkeyopt distid:" +
                        std::string(SM2_DEFAULT_ID) + " -in " + file("m", msg) + " -sigfile " + file("s", sig) +
                        " >/dev/null 2>&1")
                           .c_str()) == 0;
  }
  std::string opensslDecrypts(const std::string& ct) {
    // Printed as hex because run() trims trailing newline bytes, which could belong to the
    // plaintext; tr joins the lines xxd breaks its output into.
    return run("openssl pkeyutl -decrypt -inkey " + pem + " -in " + file("c", ct) + " | xxd -p | tr -d '\\n'");
  }
};

TEST_F(Sm2Test, PublicPointMatchesReference) {
  EXPECT_EQ(ToHex(Sm2PublicPoint(*key)), reference("sm2pub " + kD));
  // Loaded back through the crypto library, it is the same key.
  FILE* f = fopen(pem.c_str(), "r");
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  std::string err;
  auto loaded = Sm2KeyFromPkey(pkey, &err);
  // Released before `loaded` is used, so the checks below also show that the loaded key does not
  // depend on it.
  EVP_PKEY_free(pkey);
  ASSERT_NE(loaded, nullptr) << err;
  EXPECT_EQ(Sm2PublicPoint(*loaded), Sm2PublicPoint(*key));
  ASSERT_NE(loaded->d, nullptr);
  EXPECT_EQ(BN_cmp(loaded->d, key->d), 0);
}

TEST_F(Sm2Test, FixedKSignatureIsTheKnownOne) {
  std::string sig;
  ASSERT_TRUE(Sm2SignWithK(*key, SM2_DEFAULT_ID, "message digest", FromHex(kK), &sig));
  std::string r = "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3";
  std::string s = "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA";
  // Both values have the high bit set, so each integer carries a zero first.
  std::string der = "3046022100" + r + "022100" + s;
  for (auto& c : der) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(ToHex(sig), der);
  std::string ref = reference("sm2sign " + kD + " " + kK + " " + hexOf(std::string(SM2_DEFAULT_ID)) + " " +
                              hexOf("message digest"));
  // In hex digits, r starts after the 10 of "3046022100", and s after r's 64 and the 6 of
  // "022100". The reference prints the two with a space between.
  EXPECT_EQ(ref, der.substr(10, 64) + " " + der.substr(10 + 64 + 6, 64));
  EXPECT_TRUE(opensslVerifies("message digest", sig));
  EXPECT_TRUE(Sm2Verify(*key, SM2_DEFAULT_ID, "message digest", sig));
  EXPECT_FALSE(Sm2Verify(*key, SM2_DEFAULT_ID, "message digesT", sig));
  // The ID is hashed in with the message, so a different one invalidates the signature.
  EXPECT_FALSE(Sm2Verify(*key, "another id", "message digest", sig));
  // The number must lie between 1 and the group order less one, so zero is refused.
  EXPECT_FALSE(Sm2SignWithK(*key, SM2_DEFAULT_ID, "m", std::string(32, '\0'), &sig));
}

TEST_F(Sm2Test, FixedKCiphertextMatchesReference) {
  // Lengths of 19, 1, 48 and 200 bytes; the key stream comes in 32-byte pieces, so the last needs
  // seven.
  std::vector<std::string> msgs = {"encryption standard", std::string(1, 'x'),
                                   "\x01\x01" + std::string(46, '\xa5'), std::string(200, 'z')};
  for (const auto& msg : msgs) {
    std::string ct;
    ASSERT_TRUE(Sm2EncryptWithK(*key, msg, FromHex(kK), &ct));
    EXPECT_EQ(ToHex(ct), reference("sm2enc " + kD + " " + kK + " " + ToHex(msg))) << msg.size();
    EXPECT_EQ(opensslDecrypts(ct), ToHex(msg));
    std::string back;
    EXPECT_TRUE(Sm2Decrypt(*key, ct, &back));
    EXPECT_EQ(back, msg);
  }
}

TEST_F(Sm2Test, RandomKAgainstTheOpensslCommand) {
  for (int i = 0; i < 3; i++) {
    // 7, 47 and 87 bytes long. With a random number the output differs each time, so it can be
    // checked only by verifying and decrypting it.
    std::string msg = "round " + std::to_string(i) + std::string(i * 40, '.');
    std::string sig, ct, back;
    ASSERT_TRUE(Sm2Sign(*key, SM2_DEFAULT_ID, msg, &sig));
    EXPECT_TRUE(opensslVerifies(msg, sig));
    ASSERT_TRUE(Sm2Encrypt(*key, msg, &ct));
    EXPECT_EQ(opensslDecrypts(ct), ToHex(msg));
    // The reverse: the command's signature and ciphertext through our code.
    std::string m = file("m2", msg);
    ASSERT_EQ(std::system(("openssl pkeyutl -sign -inkey " + pem + " -rawin -digest sm3 -pkeyopt distid:" +
                           std::string(SM2_DEFAULT_ID) + " -in " + m + " -out " + dir + "/s2")
                              .c_str()),
              0);
    EXPECT_TRUE(Sm2Verify(*key, SM2_DEFAULT_ID, msg, test::ReadFile(dir + "/s2")));
    ASSERT_EQ(std::system(("openssl pkeyutl -encrypt -inkey " + pem + " -in " + m + " -out " + dir + "/c2").c_str()), 0);
    ASSERT_TRUE(Sm2Decrypt(*key, test::ReadFile(dir + "/c2"), &back));
    EXPECT_EQ(back, msg);
  }
}

TEST_F(Sm2Test, MalformedCiphertextsAreRefused) {
  std::string ct;
  ASSERT_TRUE(Sm2EncryptWithK(*key, "premaster bytes", FromHex(kK), &ct));
  // Offsets: 30 len | 02 21 00 x(32) | 02 20/21 y | 04 20 C3 | 04 len C2
  auto flip = [&](size_t at) {
    std::string c = ct;
    c[at] = static_cast<char>(c[at] ^ 1);
    return c;
  };
  // The plaintext is 15 bytes, so stepping back 15, then 2 for the C2 header, then 10 lands inside
  // C3. Offset 10 is within x, which begins at 5, and changing x alone takes the point off the
  // curve. DER wants the short form for lengths below 128, so 81 05 is refused.
  struct Case {
    const char* what;
    std::string ct;
  } cases[] = {
      {"empty", ""},
      {"truncated", ct.substr(0, ct.size() - 1)},
      {"trailing byte", ct + "x"},
      {"altered C2", flip(ct.size() - 1)},
      {"altered C3", flip(ct.size() - 15 - 2 - 10)},
      {"point off the curve", flip(10)},
      {"wrong outer tag", "\x31" + ct.substr(1)},
      {"long-form length of a short body", "\x30\x81\x05" + ct.substr(2, 5)},
  };
  for (const auto& c : cases) {
    std::string msg;
    EXPECT_FALSE(Sm2Decrypt(*key, c.ct, &msg)) << c.what;
  }
  std::string msg;
  // The untouched ciphertext still decrypts, so the refusals above come from the alterations.
  EXPECT_TRUE(Sm2Decrypt(*key, ct, &msg));
  EXPECT_FALSE(Sm2Encrypt(*key, "", &ct));
}

TEST(Sm2Keys, OtherCurvesAreRefused) {
  // P-256 has the same field size as the SM2 curve, so key length cannot tell them apart; the
  // group itself has to be checked.
  EVP_PKEY* p256 = EVP_EC_gen("P-256");
  ASSERT_NE(p256, nullptr);
  std::string err;
  EXPECT_EQ(Sm2KeyFromPkey(p256, &err), nullptr);
  EXPECT_EQ(err, "not an SM2 key");
  EVP_PKEY_free(p256);
  // Zero is no valid private key even at the right length, and the next one has the wrong length.
  EXPECT_EQ(Sm2KeyFromPrivate(std::string(32, '\0')), nullptr);
  EXPECT_EQ(Sm2KeyFromPrivate("short"), nullptr);
}

}  // namespace
}  // namespace velk::proxy
