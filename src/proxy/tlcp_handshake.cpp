// The server handshake of TLCP with ECC_SM4_CBC_SM3:
//   ClientHello ->
//   <- ServerHello, Certificate, ServerKeyExchange, ServerHelloDone
//   ClientKeyExchange, ChangeCipherSpec, Finished ->
//   <- ChangeCipherSpec, Finished
#include <poll.h>

#include <ctime>

#include "proxy/tlcp_conn.h"
#include "proxy/tlcp_keys.h"
#include "util/util.h"

namespace velk::proxy {

namespace {

// Longest handshake message taken from a client.
constexpr size_t MAX_HANDSHAKE_MSG = 4 * TLCP_MAX_PLAIN;

void put16(std::string& s, size_t v) {
  s += static_cast<char>((v >> 8) & 0xff);
  s += static_cast<char>(v & 0xff);
}

void put24(std::string& s, size_t v) {
  s += static_cast<char>((v >> 16) & 0xff);
  put16(s, v);
}

std::string message(uint8_t type, std::string_view body) {
  std::string m(1, static_cast<char>(type));
  put24(m, body.size());
  m.append(body);
  return m;
}

// A cursor over a message body.
struct Reader {
  std::string_view b;
  bool ok = true;

  // A short read clears `ok` for good, and later takes return empty views. A parser can therefore
  // read all its fields in a row and test `ok` once at the end.
  std::string_view take(size_t n) {
    if (!ok || b.size() < n) {
      ok = false;
      return {};
    }
    std::string_view v = b.substr(0, n);
    b.remove_prefix(n);
    return v;
  }
  // Big-endian: the bytes 01 2c give 300. After a failed take the result is 0, so it means nothing
  // until `ok` is checked.
  size_t num(size_t bytes) {
    std::string_view v = take(bytes);
    size_t n = 0;
    for (char c : v) n = n << 8 | static_cast<uint8_t>(c);
    return n;
  }
};

// What the server keeps between the handshake steps.
struct Handshake {
  TlcpConn& c;
  int64_t deadline;
  // One message may span several records and one record may hold several messages, so the bytes
  // are joined here first.
  std::string hsBuf;       // handshake bytes not yet taken as messages
  std::string transcript;  // every handshake message so far
  std::string clientRandom, serverRandom, master;

  // Waits for readability or writability until the deadline.
  util::Error wait(short events) {
    // The deadline is fixed for the whole handshake, so a client sending one byte at a time gains
    // no extra time. The poll result is not needed: callers retry the socket and come back here,
    // where the time left is worked out again.
    int64_t left = deadline - util::MsTime();
    if (left <= 0) return util::MakeError("tlcp: handshake timeout");
    pollfd p{c.fd, events, 0};
    ::poll(&p, 1, static_cast<int>(left));
    return {};
  }

  // The next record, plaintext or opened with the client's keys.
  util::Error record(uint8_t* type, std::string* data) {
    for (;;) {
      uint8_t alert = 0;
      TlcpConn::Take t = c.TakeRecord(type, data, &alert);
      if (t == TlcpConn::TAKE_RECORD) {
        // During the handshake an alert of either level ends the connection, unlike in Read, which
        // passes over warnings.
        if (*type == TLCP_ALERT) return c.PeerAlert(*data);
        return {};
      }
      if (t == TlcpConn::TAKE_BAD) return c.Fail(alert);
      util::Error err;
      ssize_t n = c.Fill(&err);
      if (n > 0) continue;
      if (n == 0) {
        c.failed = true;
        return util::MakeError("tlcp: client closed during the handshake");
      }
      if (!err.ok()) {
        c.failed = true;
        return err;
      }
      if (err = wait(POLLIN); !err.ok()) {
        c.failed = true;
        return err;
      }
    }
  }

  // Length of the handshake message at the front of hsBuf (header first).
  size_t frontLen() const {
    // The caller must have at least 4 bytes in hsBuf. The front 01 00 01 2c is type 1 with a
    // 300-byte body.
    return static_cast<size_t>(static_cast<uint8_t>(hsBuf[1])) << 16 |
           static_cast<size_t>(static_cast<uint8_t>(hsBuf[2])) << 8 | static_cast<uint8_t>(hsBuf[3]);
  }

  // The next handshake message, which must be of type `want`, added to the
  // transcript.
  util::Error next(uint8_t want, std::string* body) {
    while (hsBuf.size() < 4 || hsBuf.size() < 4 + frontLen()) {
      // Tested as soon as the length is known, before more records are gathered, so a client
      // cannot make hsBuf grow to the 16 MB that a 24-bit length allows.
      if (hsBuf.size() >= 4 && frontLen() > MAX_HANDSHAKE_MSG)
        return c.Fail(TLCP_DECODE_ERROR, "handshake message too long");
      uint8_t type = 0;
      std::string data;
      if (util::Error err = record(&type, &data); !err.ok()) return err;
      if (type != TLCP_HANDSHAKE) return c.Fail(TLCP_UNEXPECTED_MESSAGE, "record type " + std::to_string(type));
      hsBuf += data;
    }
    size_t len = frontLen();
    uint8_t type = static_cast<uint8_t>(hsBuf[0]);
    if (type != want)
      return c.Fail(TLCP_UNEXPECTED_MESSAGE,
                    "handshake message " + std::to_string(type) + ", expected " + std::to_string(want));
    // The 4-byte header belongs to the transcript as well as the body. ChangeCipherSpec never
    // passes through here, so it stays out of the transcript.
    transcript.append(hsBuf, 0, 4 + len);
    body->assign(hsBuf, 4, len);
    hsBuf.erase(0, 4 + len);
    return {};
  }

  // Seals `bytes` of `type` in records and writes them all.
  util::Error send(uint8_t type, std::string_view bytes) {
    // Sealing happens before any waiting, so all the records use the write state as it stands at
    // the call. Empty `bytes` produce no record.
    for (size_t at = 0; at < bytes.size(); at += TLCP_MAX_PLAIN) {
      if (!TlcpSeal(c.wr, type, bytes.substr(at, TLCP_MAX_PLAIN), &c.out))
        return c.Fail(TLCP_INTERNAL_ERROR, "sealing failed");
    }
    for (;;) {
      util::Error err;
      if (!c.Flush(&err)) {
        c.failed = true;
        return err;
      }
      // Flush empties `out` only when everything is written; otherwise wait for room and go on.
      if (c.out.empty()) return {};
      if (err = wait(POLLOUT); !err.ok()) {
        c.failed = true;
        return err;
      }
    }
  }

  util::Error clientHello() {
    std::string body;
    if (util::Error err = next(TLCP_CLIENT_HELLO, &body); !err.ok()) return err;
    // The fields are read in wire order without checks between them; the single test after them
    // catches a message that ends early. `body` must outlive the views taken from it.
    Reader r{body};
    size_t version = r.num(2);
    clientRandom = std::string(r.take(TLCP_RANDOM_LEN));
    size_t sidLen = r.num(1);
    r.take(sidLen);
    size_t suitesLen = r.num(2);
    std::string_view suites = r.take(suitesLen);
    size_t compLen = r.num(1);
    std::string_view comps = r.take(compLen);
    if (!r.ok || sidLen > 32 || suitesLen < 2 || suitesLen % 2 || compLen < 1)
      return c.Fail(TLCP_DECODE_ERROR, "malformed ClientHello");
    // A hello may end after the compression list. If anything follows, it must be one extension
    // block that fills the rest exactly.
    if (!r.b.empty()) {
      // Extensions are read past, not used.
      size_t extLen = r.num(2);
      if (!r.ok || extLen != r.b.size()) return c.Fail(TLCP_DECODE_ERROR, "malformed ClientHello extensions");
    }
    if (version != TLCP_VERSION) return c.Fail(TLCP_PROTOCOL_VERSION, "client version " + std::to_string(version));
    bool suite = false;
    // suitesLen is known to be even here, so i + 1 stays inside the list.
    for (size_t i = 0; i < suites.size(); i += 2)
      suite = suite || (static_cast<uint8_t>(suites[i]) << 8 | static_cast<uint8_t>(suites[i + 1])) == TLCP_ECC_SM4_CBC_SM3;
    if (!suite) return c.Fail(TLCP_HANDSHAKE_FAILURE, "no shared cipher suite");
    if (comps.find('\0') == std::string_view::npos) return c.Fail(TLCP_HANDSHAKE_FAILURE, "no null compression");
    return {};
  }

  util::Error serverFlight() {
    const GmCerts& g = *c.certs;
    uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    serverRandom.clear();
    // Four bytes of time, highest byte first, then random bytes up to TLCP_RANDOM_LEN: 4 + 28 =
    // 32.
    for (int i = 0; i < 4; i++) serverRandom += static_cast<char>(now >> (24 - 8 * i));
    serverRandom += RandomBytes(TLCP_RANDOM_LEN - 4);
    std::string hello;
    put16(hello, TLCP_VERSION);
    hello += serverRandom;
    // The length byte of the session id that follows.
    hello += static_cast<char>(32);
    hello += RandomBytes(32);  // a fresh session id; sessions are not resumed
    put16(hello, TLCP_ECC_SM4_CBC_SM3);
    hello += '\0';
    // The signing certificate, the encryption certificate, then the CA.
    std::string list;
    for (const std::string* cert : {&g.signCert, &g.encCert, &g.caCert}) {
      put24(list, cert->size());
      list += *cert;
    }
    std::string certMsg;
    put24(certMsg, list.size());
    certMsg += list;
    // The signature covers both randoms and the encryption certificate with its 3-byte length.
    // This ties the certificate to this handshake and to the signing key, so a recorded signature
    // does not fit another connection.
    std::string signedPart = clientRandom + serverRandom;
    put24(signedPart, g.encCert.size());
    signedPart += g.encCert;
    std::string sig;
    if (!Sm2Sign(*g.signKey, SM2_DEFAULT_ID, signedPart, &sig)) return c.Fail(TLCP_INTERNAL_ERROR, "signing failed");
    std::string kx;
    put16(kx, sig.size());
    kx += sig;
    std::string flight = message(TLCP_SERVER_HELLO, hello) + message(TLCP_CERTIFICATE, certMsg) +
                         message(TLCP_SERVER_KEY_EXCHANGE, kx) + message(TLCP_SERVER_HELLO_DONE, "");
    // The transcript must hold exactly the bytes sent, headers included, or the Finished values of
    // the two sides will differ.
    transcript += flight;
    return send(TLCP_HANDSHAKE, flight);
  }

  util::Error clientKeyExchange() {
    std::string body;
    if (util::Error err = next(TLCP_CLIENT_KEY_EXCHANGE, &body); !err.ok()) return err;
    Reader r{body};
    size_t len = r.num(2);
    std::string_view ct = r.take(len);
    if (!r.ok || !r.b.empty()) return c.Fail(TLCP_DECODE_ERROR, "malformed ClientKeyExchange");
    std::string pre;
    // The encryption key is used here, while ServerKeyExchange was signed with the signing key;
    // the two are not interchangeable.
    if (!Sm2Decrypt(*c.certs->encKey, ct, &pre)) return c.Fail(TLCP_DECRYPT_ERROR, "premaster does not decrypt");
    // The size is tested first, so the two leading bytes can be indexed.
    if (pre.size() != TLCP_PREMASTER_LEN || pre[0] != 1 || pre[1] != 1)
      return c.Fail(TLCP_ILLEGAL_PARAMETER, "bad premaster");
    master = TlcpMasterSecret(pre, clientRandom, serverRandom);
    return {};
  }

  util::Error changeCipherSpec(const TlcpKeys& k) {
    // Bytes left in hsBuf came in the clear. Kept across the key change, they would be joined to
    // protected data and pass for part of the client's Finished.
    if (!hsBuf.empty()) return c.Fail(TLCP_UNEXPECTED_MESSAGE, "handshake data before ChangeCipherSpec");
    uint8_t type = 0;
    std::string data;
    if (util::Error err = record(&type, &data); !err.ok()) return err;
    if (type != TLCP_CHANGE_CIPHER_SPEC) return c.Fail(TLCP_UNEXPECTED_MESSAGE, "record type " + std::to_string(type));
    if (data != "\x01") return c.Fail(TLCP_DECODE_ERROR, "malformed ChangeCipherSpec");
    // Set at once, because the client's next record is already sealed. It may be waiting in `in`,
    // which does no harm: TakeRecord opens one record per call.
    if (!c.rd.SetKeys(k.clientMac, k.clientKey, false)) return c.Fail(TLCP_INTERNAL_ERROR, "keys");
    return {};
  }

  util::Error clientFinished() {
    // Computed before next(), which adds the client's Finished to the transcript; that message
    // cannot cover itself.
    std::string expect = TlcpFinished(master, true, transcript);
    std::string body;
    if (util::Error err = next(TLCP_FINISHED, &body); !err.ok()) return err;
    if (!SameBytes(body, expect)) return c.Fail(TLCP_DECRYPT_ERROR, "wrong Finished");
    // hsBuf goes away with the handshake, so leftover bytes would be lost without notice.
    if (!hsBuf.empty()) return c.Fail(TLCP_UNEXPECTED_MESSAGE, "handshake data after Finished");
    return {};
  }

  util::Error serverFinished(const TlcpKeys& k) {
    // ChangeCipherSpec still goes out under the old write state. The keys are set only after it,
    // so that Finished is the first record sealed with them, at sequence number 0.
    if (util::Error err = send(TLCP_CHANGE_CIPHER_SPEC, "\x01"); !err.ok()) return err;
    if (!c.wr.SetKeys(k.serverMac, k.serverKey, true)) return c.Fail(TLCP_INTERNAL_ERROR, "keys");
    // Here the transcript includes the client's Finished, as the client expects.
    return send(TLCP_HANDSHAKE, message(TLCP_FINISHED, TlcpFinished(master, false, transcript)));
  }

  util::Error run() {
    if (util::Error err = clientHello(); !err.ok()) return err;
    if (util::Error err = serverFlight(); !err.ok()) return err;
    if (util::Error err = clientKeyExchange(); !err.ok()) return err;
    // Both directions are cut from one block, so it is derived once, after the master secret
    // exists and before either side switches keys.
    TlcpKeys keys = TlcpKeyBlock(master, clientRandom, serverRandom);
    if (util::Error err = changeCipherSpec(keys); !err.ok()) return err;
    if (util::Error err = clientFinished(); !err.ok()) return err;
    return serverFinished(keys);
  }
};

}  // namespace

util::Error TlcpConn::HandshakeWithin(int64_t totalMs) {
  // One run per connection: the keys and sequence numbers of a finished or failed run cannot be
  // started over.
  if (failed || established) return util::MakeError("tlcp: handshake already run");
  Handshake h{*this, util::MsTime() + totalMs, {}, {}, {}, {}, {}};
  util::Error err = h.run();
  if (!err.ok()) {
    failed = true;
    return err;
  }
  // Set only after the server's Finished is fully written. Application data that arrived early
  // stays in `in` for Read to find.
  established = true;
  return {};
}

}  // namespace velk::proxy
