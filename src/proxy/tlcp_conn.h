#pragma once
// The server side of one GM/T TLS (TLCP) connection over a non-blocking
// descriptor: the handshake with the ECC_SM4_CBC_SM3 suite, then protected
// application data. Used by one thread at a time.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "proxy/sm2.h"
#include "proxy/tlcp_record.h"
#include "util/error.h"

namespace velk::proxy {

inline constexpr uint16_t TLCP_ECC_SM4_CBC_SM3 = 0xE013;

// Handshake message types.
inline constexpr uint8_t TLCP_CLIENT_HELLO = 1;
inline constexpr uint8_t TLCP_SERVER_HELLO = 2;
inline constexpr uint8_t TLCP_CERTIFICATE = 11;
inline constexpr uint8_t TLCP_SERVER_KEY_EXCHANGE = 12;
inline constexpr uint8_t TLCP_SERVER_HELLO_DONE = 14;
inline constexpr uint8_t TLCP_CLIENT_KEY_EXCHANGE = 16;
inline constexpr uint8_t TLCP_FINISHED = 20;

// The listener's certificate list: the signing pair, the encryption pair
// and the CA certificate (DER), shared read-only by every connection.
struct GmCerts {
  std::string signCert, encCert, caCert;
  std::unique_ptr<Sm2Key> signKey, encKey;
};

// Loads one PEM certificate and, when `keyPath` is not empty, its SM2
// private key, which must match it; the cause of a failure otherwise.
util::Error LoadGmPair(const std::string& certPath, const std::string& keyPath, std::string* der,
                       std::unique_ptr<Sm2Key>* key);

struct TlcpConn {
  int fd = -1;
  std::shared_ptr<const GmCerts> certs;
  std::string in;  // bytes read, not yet taken as records
  size_t inOff = 0;
  std::string plain;  // application data not yet returned
  size_t plainOff = 0;
  std::string out;  // sealed bytes not yet written
  size_t outOff = 0;
  size_t outPlain = 0;  // application bytes `out` carries
  TlcpRecordState rd, wr;
  bool established = false;
  bool failed = false;
  bool peerClosed = false;

  TlcpConn(int fd, std::shared_ptr<const GmCerts> certs);
  TlcpConn(const TlcpConn&) = delete;
  TlcpConn& operator=(const TlcpConn&) = delete;
  // Sends close_notify when the connection is still sound.
  ~TlcpConn();

  // The whole server handshake, at most `totalMs`.
  util::Error HandshakeWithin(int64_t totalMs);
  // Count read; 0 at end of stream; -1 with `err` empty when no data is
  // ready, -1 with `err` set on failure (an alert has then been sent).
  ssize_t Read(void* buf, size_t len, util::Error* err);
  // Count written; -1 with `err` empty when it would block, -1 with `err`
  // set on failure. A write that would block must be repeated with the same
  // bytes.
  ssize_t Write(const void* buf, size_t len, util::Error* err);
  // Application bytes (or a whole record) held, ready without the socket.
  size_t Pending() const;

  // Internals shared by the handshake and the data path.
  enum Take { TAKE_MORE, TAKE_RECORD, TAKE_BAD };
  // One whole record from `in`, opened; on TAKE_BAD `alert` says why.
  Take TakeRecord(uint8_t* type, std::string* data, uint8_t* alert);
  // One read from the descriptor into `in`: count, 0 at end of stream, -1
  // when it would block (err empty) or failed.
  ssize_t Fill(util::Error* err);
  // Writes what it can of `out`; false on a write error.
  bool Flush(util::Error* err);
  // Sends a fatal alert (best effort), marks the connection failed and
  // answers the error text for it.
  util::Error Fail(uint8_t alert, const std::string& why = "");
  // The error for an alert received from the peer.
  util::Error PeerAlert(std::string_view body);
};

}  // namespace velk::proxy
