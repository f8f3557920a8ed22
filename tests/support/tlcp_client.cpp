/*
 * Runs the client side of a TLCP handshake and its record layer over a TCP socket. Connect builds
 * a Run, which sends the hello, checks the server's flight, sends the encrypted secret and
 * exchanges Finished messages, unless the options stop it early. Run::record is the one reader of
 * the socket: the handshake, Read and WaitAlertOrClose go through it, while outgoing records pass
 * through SendRecord. Keys, sequence numbers and leftover input live in TlcpClient and outlast the
 * Run; the transcript and the randoms do not. Each direction starts in the clear and switches to
 * protection on its own, at its ChangeCipherSpec.
 */
#include "support/tlcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace velk::test {

namespace {

std::string sm3(std::string_view b) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), out, &n, EVP_sm3(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string hmacSm3(std::string_view key, std::string_view b) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sm3(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(b.data()),
       b.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Each round adds 32 bytes, an HMAC over the chained value `a` plus label and seed; the surplus of
// the last round is cut off. For n = 48 two rounds make 64 bytes, for n = 12 one round is enough.
std::string prf(std::string_view secret, const std::string& label, const std::string& seed, size_t n) {
  std::string out, a = label + seed;
  while (out.size() < n) {
    a = hmacSm3(secret, a);
    out += hmacSm3(secret, a + label + seed);
  }
  return out.substr(0, n);
}

std::string rnd(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// Big-endian, the low `bytes` bytes of `v`: be(300, 3) gives 00 01 2c.
std::string be(uint64_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; i--) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// The inverse of be(). It checks no bounds, so callers compare sizes before they read a field.
uint64_t num(std::string_view s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

std::string hsMsg(uint8_t type, const std::string& body) { return std::string(1, static_cast<char>(type)) + be(body.size(), 3) + body; }

// Null when the certificate or its key cannot be read. The key is a reference of its own, which
// the caller frees; it stays valid after the certificate is freed here.
EVP_PKEY* certKey(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return nullptr;
  EVP_PKEY* k = X509_get_pubkey(x);
  X509_free(x);
  return k;
}

bool sm2Verify(EVP_PKEY* key, std::string_view msg, std::string_view sig) {
  static const char id[] = "1234567812345678";
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  // SM2 hashes the signer's identity and public key ahead of the message, so the id must be in
  // place before EVP_DigestVerifyInit; another id would make a good signature fail.
  bool ok = md && pctx && EVP_PKEY_CTX_set1_id(pctx, id, 16) == 1;
  if (ok) EVP_MD_CTX_set_pkey_ctx(md, pctx);
  ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
       EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                        reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  // A context attached with EVP_MD_CTX_set_pkey_ctx stays the caller's, hence the separate free.
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

bool sm2Encrypt(EVP_PKEY* key, std::string_view msg, std::string* out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t n = 0;
  // The call without an output buffer yields only an upper bound for the size. The second call
  // sets the real length, and the resize below drops the rest.
  bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
            EVP_PKEY_encrypt(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  if (ok) {
    out->assign(n, '\0');
    ok = EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out->data()), &n,
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    out->resize(n);
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Reuses the key and direction set by sm4() and changes only the IV (-1 keeps the direction).
// Padding is off, so `in` must be a multiple of 16 bytes, and the output is exactly as long as the
// input.
bool cbc(EVP_CIPHER_CTX* ctx, std::string_view iv, std::string_view in, std::string* out) {
  out->assign(in.size(), '\0');
  int n = 0, f = 0;
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(iv.data()), -1) == 1 &&
         EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out->data()), &n,
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
         EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out->data()) + n, &f) == 1 &&
         static_cast<size_t>(n + f) == in.size();
}

EVP_CIPHER_CTX* sm4(const std::string& key, int encrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, EVP_sm4_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr, encrypt);
  // The record layer adds and removes its own padding, which differs from the library's.
  EVP_CIPHER_CTX_set_padding(c, 0);
  return c;
}

// The parts of one handshake, kept while it runs.
struct Run {
  TlcpClient& c;
  std::string transcript, hs, clientRandom, serverRandom, master;

  bool fail(const std::string& why) {
    c.error = why;
    return false;
  }

  // One record; alerts are noted and fail the call.
  bool record(uint8_t* type, std::string* body) {
    for (;;) {
      // The header is 5 bytes: type, two of version, two of length. One receive may bring part of
      // a record or several; what is left over stays in c.in for the next call.
      if (c.in.size() >= 5) {
        size_t len = num(c.in, 3, 2);
        if (c.in.size() >= 5 + len) {
          *type = static_cast<uint8_t>(c.in[0]);
          std::string frag = c.in.substr(5, len);
          c.in.erase(0, 5 + len);
          if (!c.readProtected) {
            *body = frag;
          } else {
            std::string plain;
            // The first 16 bytes are the record's IV; the rest must be whole cipher blocks.
            if (frag.size() < 48 || frag.size() % 16 || !cbc(c.dec, frag.substr(0, 16), frag.substr(16), &plain))
              return fail("bad protected record");
            size_t pad = static_cast<uint8_t>(plain.back());
            // 32 bytes of MAC, the padding and its length byte must fit, or the subtraction below
            // would wrap. With 48 bytes decrypted and a last byte of 10, 48 - 32 - 10 - 1 leaves 5
            // bytes of data.
            if (pad + 33 > plain.size()) return fail("bad padding");
            size_t dlen = plain.size() - 32 - pad - 1;
            std::string mac = hmacSm3(c.serverMac, be(c.serverSeq, 8) + std::string(1, static_cast<char>(*type)) +
                                                     "\x01\x01" + be(dlen, 2) + plain.substr(0, dlen));
            if (mac != plain.substr(dlen, 32)) return fail("bad MAC from the server");
            // Counts protected records only, so the server's Finished is number 0. The count goes
            // into the MAC and must advance once per record.
            c.serverSeq++;
            *body = plain.substr(0, dlen);
          }
          // Tested after decryption, so that protected alerts are recognised too. The second body
          // byte is the description; 255 marks an alert of the wrong size.
          if (*type == 21) {
            c.alert = body->size() == 2 ? static_cast<uint8_t>((*body)[1]) : 255;
            return fail("alert " + std::to_string(c.alert));
          }
          return true;
        }
      }
      pollfd p{c.fd, POLLIN, 0};
      // The limit applies to each wait for more bytes, not to the record as a whole.
      if (::poll(&p, 1, c.timeoutMs) <= 0) return fail("time-out");
      char buf[65536];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) return fail("connection closed");
      c.in.append(buf, static_cast<size_t>(n));
    }
  }

  // Takes the next handshake message, which must be of type `want`. Messages and records need not
  // line up: `hs` collects fragments until the 4-byte header and its length are covered, and keeps
  // any following message for the next call.
  bool message(uint8_t want, std::string* body) {
    while (hs.size() < 4 || hs.size() < 4 + num(hs, 1, 3)) {
      uint8_t type = 0;
      std::string b;
      if (!record(&type, &b)) return false;
      if (type != 22) return fail("record type " + std::to_string(type) + " in the handshake");
      hs += b;
    }
    size_t len = num(hs, 1, 3);
    if (static_cast<uint8_t>(hs[0]) != want) return fail("handshake message " + std::to_string(hs[0]));
    // The header is hashed too. As the message joins the transcript here, a value over the
    // transcript before it must be computed before this call.
    transcript += hs.substr(0, 4 + len);
    *body = hs.substr(4, len);
    hs.erase(0, 4 + len);
    return true;
  }

  bool hello(const TlcpClientOptions& o) {
    clientRandom = rnd(32);
    std::string suites;
    for (uint16_t s : o.suites) suites += be(s, 2);
    // Version, random, empty session id, suites with their length in bytes, then one compression
    // method, null. The explicit length 2 keeps the zero byte that a plain C string would lose.
    std::string body = be(o.version, 2) + clientRandom + std::string(1, '\0') + be(suites.size(), 2) + suites +
                       std::string("\x01\x00", 2);
    std::string m = hsMsg(1, body);
    transcript += m;
    return c.SendRecord(22, m);
  }

  bool serverFlight() {
    std::string b;
    if (!message(2, &b)) return false;
    if (b.size() < 35 || num(b, 0, 2) != 0x0101) return fail("bad ServerHello");
    serverRandom = b.substr(2, 32);
    size_t sid = static_cast<uint8_t>(b[34]);
    // After the session id come two bytes of suite and one of compression, and nothing more: with
    // a 32-byte id the body is 70 bytes. The suite must be 0xE013 whatever the options offered.
    if (b.size() != 35 + sid + 3 || num(b, 35 + sid, 2) != 0xE013 || b.back() != 0) return fail("bad ServerHello");
    if (!message(11, &b)) return false;
    if (b.size() < 3 || num(b, 0, 3) != b.size() - 3) return fail("bad Certificate");
    for (size_t at = 3; at < b.size();) {
      if (at + 3 > b.size() || at + 3 + num(b, at, 3) > b.size()) return fail("bad Certificate");
      size_t len = num(b, at, 3);
      c.certs.push_back(b.substr(at + 3, len));
      at += 3 + len;
    }
    if (c.certs.size() < 2) return fail("fewer than two certificates");
    if (!message(12, &b)) return false;
    if (b.size() < 2 || num(b, 0, 2) != b.size() - 2) return fail("bad ServerKeyExchange");
    EVP_PKEY* sign = certKey(c.certs[0]);
    // The first certificate signs, the second encrypts. The signature covers both randoms and the
    // encryption certificate with its 3-byte length, which ties that certificate to this
    // handshake.
    bool ok = sign && sm2Verify(sign, clientRandom + serverRandom + be(c.certs[1].size(), 3) + c.certs[1], b.substr(2));
    EVP_PKEY_free(sign);
    if (!ok) return fail("ServerKeyExchange signature does not verify");
    if (!message(14, &b)) return false;
    return b.empty() || fail("bad ServerHelloDone");
  }

  bool keyExchange() {
    // The secret is 48 bytes, two of version and 46 random, encrypted to the second certificate's
    // key.
    std::string pre = std::string("\x01\x01", 2) + rnd(46), ct;
    EVP_PKEY* encKey = certKey(c.certs[1]);
    bool ok = encKey && sm2Encrypt(encKey, pre, &ct);
    EVP_PKEY_free(encKey);
    if (!ok) return fail("SM2 encryption failed");
    std::string m = hsMsg(16, be(ct.size(), 2) + ct);
    transcript += m;
    master = prf(pre, "master secret", clientRandom + serverRandom, 48);
    return c.SendRecord(22, m);
  }

  bool finish(const TlcpClientOptions& o) {
    // The randoms go in server first here, but client first for the master secret. The block is
    // cut as two 32-byte MAC keys, then two 16-byte cipher keys; IVs travel in the records
    // instead.
    std::string block = prf(master, "key expansion", serverRandom + clientRandom, 128);
    c.clientMac = block.substr(0, 32);
    c.serverMac = block.substr(32, 32);
    c.clientKey = block.substr(64, 16);
    c.serverKey = block.substr(80, 16);
    c.enc = sm4(c.clientKey, 1);
    c.dec = sm4(c.serverKey, 0);
    // Must go out before writeProtected is set: this record is in the clear, the Finished after it
    // is the first protected one. It is no handshake message and stays out of the transcript.
    if (!c.SendRecord(20, "\x01")) return false;
    c.writeProtected = true;
    std::string vd = prf(master, "client finished", sm3(transcript), 12);
    if (o.wrongFinished) vd[0] = static_cast<char>(vd[0] ^ 1);
    std::string m = hsMsg(20, vd);
    transcript += m;
    if (!c.SendRecord(22, m)) return false;
    uint8_t type = 0;
    std::string b;
    if (!record(&type, &b)) return false;
    if (type != 20 || b != "\x01") return fail("expected ChangeCipherSpec");
    c.readProtected = true;
    // Computed before message() reads the server's Finished, which would add itself to the
    // transcript. The client's own Finished is already in it.
    std::string expect = prf(master, "server finished", sm3(transcript), 12);
    if (!message(20, &b)) return false;
    return b == expect || fail("wrong server Finished");
  }
};

}  // namespace

TlcpClient::~TlcpClient() { Close(); }

// May be called again, as by the destructor after an explicit Close: the descriptor and both
// contexts are reset, and freeing a null context does nothing.
void TlcpClient::Close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  enc = dec = nullptr;
}

// An early stop returns true and leaves the socket open, so the caller can go on with SendRaw or
// SendRecord from that point.
bool TlcpClient::Connect(const std::string& host, int port, const TlcpClientOptions& opt) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    error = "connect failed";
    return false;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Run r{*this, {}, {}, {}, {}, {}};
  if (!r.hello(opt)) return false;
  if (opt.stopAfter == 1) return true;
  if (!r.serverFlight()) return false;
  if (opt.stopAfter == 2) return true;
  if (!r.keyExchange()) return false;
  if (opt.stopAfter == 3) return true;
  return r.finish(opt);
}

bool TlcpClient::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an error
    // return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      error = "send failed";
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool TlcpClient::SendRecord(uint8_t type, std::string_view body, bool badMac) {
  std::string head = std::string(1, static_cast<char>(type)) + "\x01\x01";
  if (!writeProtected) return SendRaw(head + be(body.size(), 2) + std::string(body));
  std::string mac = hmacSm3(clientMac, be(clientSeq, 8) + head + be(body.size(), 2) + std::string(body));
  clientSeq++;
  // Flipped after the MAC is computed, so padding and lengths stay valid and only the MAC check
  // can fail.
  if (badMac) mac[5] = static_cast<char>(mac[5] ^ 0x10);
  std::string plain = std::string(body) + mac;
  // The padding is pad + 1 bytes, each holding pad, and there is at least one. A 5-byte body and
  // its MAC make 37 bytes: pad is 10, 11 bytes are added, and the total is 48.
  size_t pad = 15 - plain.size() % 16;
  plain.append(pad + 1, static_cast<char>(pad));
  std::string iv = rnd(16), ct;
  if (!cbc(enc, iv, plain, &ct)) {
    error = "SM4 failed";
    return false;
  }
  return SendRaw(head + be(16 + ct.size(), 2) + iv + ct);
}

// 40000 bytes go out as records of 16384, 16384 and 7232; empty input sends nothing and succeeds.
bool TlcpClient::SendData(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size(); at += 16384)
    if (!SendRecord(23, bytes.substr(at, 16384))) return false;
  return true;
}

bool TlcpClient::Send(const std::vector<std::string>& args) { return SendData(EncodeCommand(args)); }

Reply TlcpClient::Read() {
  // This Run only lends its record(), which works on the client's state, so the empty handshake
  // fields do not matter.
  Run r{*this, {}, {}, {}, {}, {}};
  return ReadReply(data, [&] {
    uint8_t type = 0;
    std::string body;
    if (!r.record(&type, &body)) return false;
    if (type != 23) {
      error = "record type " + std::to_string(type) + " after the handshake";
      return false;
    }
    dataRecords++;
    data += body;
    return true;
  });
}

Reply TlcpClient::Cmd(const std::vector<std::string>& args) {
  if (!Send(args)) return {};
  return Read();
}

bool TlcpClient::WaitAlertOrClose(int ms) {
  int saved = timeoutMs;
  timeoutMs = ms;
  Run r{*this, {}, {}, {}, {}, {}};
  bool ended = false;
  for (;;) {
    uint8_t type = 0;
    std::string body;
    if (r.record(&type, &body)) continue;
    // Valid records are read and dropped until record() fails. Every failure but a time-out counts
    // as an end, told apart by the exact text that record() sets.
    ended = error != "time-out";
    break;
  }
  timeoutMs = saved;
  return ended;
}

}  // namespace velk::test
