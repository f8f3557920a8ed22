/*
 * Loads SM2 certificates with their keys and moves the data of one server-side connection over a
 * non-blocking socket. Fill puts incoming bytes in `in`, TakeRecord opens them one record at a
 * time, and Read hands the result out of `plain`; Write seals outgoing bytes into `out` and Flush
 * drains it. The handshake uses the same buffers and has to finish before Read or Write, since it
 * sets the record keys. An offset beside each buffer marks how much of its front is used up.
 * `failed` is final: nothing clears it once set.
 */
#include "proxy/tlcp_conn.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velk::proxy {

namespace {

util::Error openError(const std::string& path, int code) {
  return util::SysError({"open ", path}, code);
}

}  // namespace

// With an empty keyPath only `der` is filled and `key` is left alone, though the certificate must
// still hold a usable SM2 key. An error found after the encoding step leaves `der` already
// changed.
util::Error LoadGmPair(const std::string& certPath, const std::string& keyPath, std::string* der,
                       std::unique_ptr<Sm2Key>* key) {
  FILE* f = std::fopen(certPath.c_str(), "r");
  if (!f) return openError(certPath, errno);
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!x) return util::MakeError("no PEM certificate found");
  unsigned char* buf = nullptr;
  // Given a null buf, i2d_X509 allocates the output itself, so it has to be released with
  // OPENSSL_free.
  int n = i2d_X509(x, &buf);
  std::string why;
  // The public key is borrowed from the certificate and must be converted before X509_free.
  std::unique_ptr<Sm2Key> certKey = Sm2KeyFromPkey(X509_get0_pubkey(x), &why);
  X509_free(x);
  if (n <= 0) return util::MakeError("cannot encode certificate");
  der->assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  if (!certKey) return util::MakeError("certificate key: " + why);
  if (keyPath.empty()) return {};
  f = std::fopen(keyPath.c_str(), "r");
  if (!f) return openError(keyPath, errno);
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!pkey) return util::MakeError("no PEM private key found");
  *key = Sm2KeyFromPkey(pkey, &why);
  EVP_PKEY_free(pkey);
  if (!*key) return util::MakeError("private key: " + why);
  if (!(*key)->d) return util::MakeError("private key: no private part");
  // A key from another pair would load without error and only show up later as failed handshakes,
  // so the public points are compared here.
  if (Sm2PublicPoint(**key) != Sm2PublicPoint(*certKey))
    return util::MakeError("private key does not match certificate");
  return {};
}

TlcpConn::TlcpConn(int f, std::shared_ptr<const GmCerts> c) : fd(f), certs(std::move(c)) {}

// close_notify, if the socket takes it now; the connection ends anyway. Built
// on the stack: a connection ended for want of memory still sends it.
TlcpConn::~TlcpConn() {
  // Unsent bytes may be the tail of a half-written record; an alert sent now would land inside
  // that record.
  if (!established || failed || peerClosed || out.size() != outOff) return;
  const char alert[2] = {static_cast<char>(TLCP_WARNING), static_cast<char>(TLCP_CLOSE_NOTIFY)};
  unsigned char iv[SM4_BLOCK];
  if (wr.active && RAND_bytes(iv, sizeof iv) != 1) return;
  char rec[TlcpProtectedSize(sizeof alert)];
  size_t len = TlcpSealedSize(wr, sizeof alert);
  std::string_view ivView(reinterpret_cast<const char*>(iv), wr.active ? sizeof iv : 0);
  if (TlcpSealInto(wr, TLCP_ALERT, std::string_view(alert, sizeof alert), ivView, rec))
    (void)::send(fd, rec, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

TlcpConn::Take TlcpConn::TakeRecord(uint8_t* type, std::string* data, uint8_t* alert) {
  size_t avail = in.size() - inOff;
  if (avail < TLCP_HEADER_LEN) return TAKE_MORE;
  TlcpHeader h;
  *alert = TlcpParseHeader(reinterpret_cast<const uint8_t*>(in.data() + inOff), &h);
  // The header is judged before the body arrives, so a bad type or length is refused without
  // waiting for more bytes.
  if (*alert) return TAKE_BAD;
  if (avail < TLCP_HEADER_LEN + h.length) return TAKE_MORE;
  std::string_view frag(in.data() + inOff + TLCP_HEADER_LEN, h.length);
  *alert = TlcpOpen(rd, h.type, frag, data);
  // The record is used up even when it did not open. `frag` points into `in`, so the clearing
  // below must come after TlcpOpen.
  inOff += TLCP_HEADER_LEN + h.length;
  if (inOff == in.size()) {
    in.clear();
    inOff = 0;
  }
  if (*alert) return TAKE_BAD;
  *type = h.type;
  return TAKE_RECORD;
}

ssize_t TlcpConn::Fill(util::Error* err) {
  // Taken records are dropped here, once per read, instead of shifting the buffer after each
  // record.
  if (inOff > 0) {
    in.erase(0, inOff);
    inOff = 0;
  }
  char buf[16 * 1024 + 2048 + TLCP_HEADER_LEN];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    in.append(buf, static_cast<size_t>(n));
    return n;
  }
  if (n == 0) return 0;
  // EINTR is reported like an empty socket, -1 with `err` untouched, so callers simply come back
  // later.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
  *err = util::ErrnoError(errno);
  return -1;
}

// True means no error, not that everything went out. If 100 bytes are queued and the socket takes
// 60, outOff becomes 60, the result is true, and the next call resumes there.
bool TlcpConn::Flush(util::Error* err) {
  while (outOff < out.size()) {
    ssize_t n = ::send(fd, out.data() + outOff, out.size() - outOff, MSG_NOSIGNAL);
    if (n > 0) {
      outOff += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    *err = n < 0 ? util::ErrnoError(errno) : util::MakeError("short write");
    return false;
  }
  out.clear();
  outOff = 0;
  return true;
}

util::Error TlcpConn::Fail(uint8_t alert, const std::string& why) {
  // Only the first failure sends an alert; a later call just builds its text.
  if (!failed) {
    failed = true;
    std::string rec;
    const char body[2] = {static_cast<char>(TLCP_FATAL), static_cast<char>(alert)};
    // Whatever is queued is dropped; the alert goes out alone if it can.
    if (TlcpSeal(wr, TLCP_ALERT, std::string_view(body, 2), &rec))
      (void)::send(fd, rec.data(), rec.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  std::string text = std::string("tlcp: ") + TlcpAlertText(alert);
  if (!why.empty()) text += " (" + why + ")";
  return util::MakeError(text);
}

util::Error TlcpConn::PeerAlert(std::string_view body) {
  // No alert is sent in answer, and the destructor stays silent too because the connection now
  // counts as failed.
  failed = true;
  if (body.size() != 2) return util::MakeError("tlcp: malformed alert from the client");
  return util::MakeError(std::string("tlcp: alert from the client: ") +
                         TlcpAlertText(static_cast<uint8_t>(body[1])));
}

ssize_t TlcpConn::Read(void* buf, size_t len, util::Error* err) {
  if (failed) {
    *err = util::MakeError("tlcp: connection failed");
    return -1;
  }
  for (;;) {
    // Opened data goes out before anything else is looked at, even the end of stream. A 100-byte
    // record read with len 40 comes out as 40, 40 and 20.
    if (plainOff < plain.size()) {
      size_t n = std::min(len, plain.size() - plainOff);
      std::memcpy(buf, plain.data() + plainOff, n);
      plainOff += n;
      if (plainOff == plain.size()) {
        plain.clear();
        plainOff = 0;
      }
      return static_cast<ssize_t>(n);
    }
    if (peerClosed) return 0;
    uint8_t type = 0, alert = 0;
    std::string data;
    Take t = TakeRecord(&type, &data, &alert);
    if (t == TAKE_BAD) {
      *err = Fail(alert);
      return -1;
    }
    if (t == TAKE_RECORD) {
      if (type == TLCP_APPLICATION_DATA) {
        // An empty record leaves `plain` empty and the loop goes on, because returning 0 would
        // mean end of stream.
        plain = std::move(data);
        plainOff = 0;
      } else if (type == TLCP_ALERT && data.size() == 2 && data[1] == TLCP_CLOSE_NOTIFY) {
        peerClosed = true;
      } else if (type == TLCP_ALERT && data.size() == 2 && data[0] == TLCP_WARNING) {
        continue;  // other warnings change nothing here
      } else if (type == TLCP_ALERT) {
        *err = PeerAlert(data);
        return -1;
      } else {
        // No renegotiation and no second ChangeCipherSpec.
        *err = Fail(TLCP_UNEXPECTED_MESSAGE, "record type " + std::to_string(type) + " after the handshake");
        return -1;
      }
      continue;
    }
    // The socket is read only once `in` holds no whole record.
    ssize_t n = Fill(err);
    if (n > 0) continue;
    if (n == 0) return 0;
    return -1;
  }
}

ssize_t TlcpConn::Write(const void* buf, size_t len, util::Error* err) {
  if (failed) {
    *err = util::MakeError("tlcp: connection failed");
    return -1;
  }
  // After a blocked call `out` still holds the sealed bytes, so a repeated call skips sealing and
  // ignores buf and len. Sealing again would send the data twice. The count returned is the one
  // stored in outPlain by the first call, and it can be less than len.
  if (out.size() == outOff) {
    // Nothing pending: seal these bytes, at most one relay chunk's worth.
    const char* p = static_cast<const char*>(buf);
    size_t n = std::min<size_t>(len, 4 * TLCP_MAX_PLAIN);
    for (size_t at = 0; at < n; at += TLCP_MAX_PLAIN) {
      if (!TlcpSeal(wr, TLCP_APPLICATION_DATA, std::string_view(p + at, std::min(TLCP_MAX_PLAIN, n - at)), &out)) {
        *err = Fail(TLCP_INTERNAL_ERROR, "sealing failed");
        return -1;
      }
    }
    outPlain = n;
    if (n == 0) return 0;
  }
  if (!Flush(err)) {
    // Part of a record may already be on the wire, so the stream cannot be picked up again.
    failed = true;
    return -1;
  }
  if (out.size() != outOff) return -1;
  size_t n = outPlain;
  outPlain = 0;
  return static_cast<ssize_t>(n);
}

// Bytes already taken from the socket no longer make poll report it readable, so an event loop
// needs this answer as well. A sealed record counts as 1, since its plaintext size is unknown
// until it is opened.
size_t TlcpConn::Pending() const {
  size_t n = plain.size() - plainOff;
  size_t avail = in.size() - inOff;
  if (n == 0 && avail >= TLCP_HEADER_LEN) {
    size_t len = static_cast<size_t>(static_cast<uint8_t>(in[inOff + 3])) << 8 |
                 static_cast<uint8_t>(in[inOff + 4]);
    if (avail >= TLCP_HEADER_LEN + len) n = 1;  // a whole record waits
  }
  if (peerClosed) n = std::max<size_t>(n, 1);  // the end of stream waits
  return n;
}

}  // namespace velk::proxy
