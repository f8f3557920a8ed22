#pragma once
// TLS settings built from the configuration, and the TLS layer of one
// connection running over a TcpConn.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "util/error.h"
#include "util/tcpconn.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_store_st X509_STORE;

namespace velk::util {

// Client-certificate modes of the server side.
inline constexpr int TLS_NO_CLIENT_CERT = 0;
inline constexpr int TLS_VERIFY_CLIENT_CERT_IF_GIVEN = 1;
inline constexpr int TLS_REQUIRE_AND_VERIFY_CLIENT_CERT = 2;

// Longest wait for one read or write of a handshake, and for all of it.
inline constexpr int64_t TLS_HANDSHAKE_STEP_MS = 1000;
inline constexpr int64_t TLS_HANDSHAKE_TOTAL_MS = 5000;

// One side's parameters: minimum TLS 1.2, the authority pool, and for the
// server its certificate and client-certificate mode, for the client an
// optional certificate. Shared read-only by every connection made with it.
struct TlsConfig {
  SSL_CTX* ctx = nullptr;
  bool server = false;
  int clientAuth = TLS_NO_CLIENT_CERT;  // server side
  bool hasCertificate = false;
  int caCount = 0;  // CA files that added certificates

  TlsConfig() = default;
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  ~TlsConfig();
};

struct X509StoreFree {
  void operator()(X509_STORE* s) const;
};
using CertPool = std::unique_ptr<X509_STORE, X509StoreFree>;

// Adds every PEM certificate of the file to the pool; `added` tells whether
// at least one was. A read error is returned as is.
Error loadCaCertFile(X509_STORE* pool, const std::string& path, bool* added);
// The pool from the CA file and the CA directory; `count` the files loaded.
CertPool loadCaCert(const std::string& caFile, const std::string& caDir, Error* err,
                    int* count = nullptr);

// The client-certificate mode of an authentication text: exactly "no",
// exactly "optional", anything else requires a certificate.
int ClientAuthMode(const std::string& authClient);

std::shared_ptr<TlsConfig> CreateTlsConfig4Server(const std::string& certFile,
                                                  const std::string& keyFile,
                                                  const std::string& caFile,
                                                  const std::string& caDir,
                                                  const std::string& authClient, Error* err);
// Outgoing links always verify the peer's chain against the pool (whatever
// `authClient` says); the peer's name is not checked, so nodes may share one
// certificate.
std::shared_ptr<TlsConfig> CreateTlsConfig4Client(const std::string& certFile,
                                                  const std::string& keyFile,
                                                  const std::string& caFile,
                                                  const std::string& caDir,
                                                  const std::string& authClient, Error* err);

// Results of a handshake step.
inline constexpr int TLS_HS_DONE = 0;
inline constexpr int TLS_HS_WANT_READ = 1;
inline constexpr int TLS_HS_WANT_WRITE = 2;
inline constexpr int TLS_HS_FAILED = 3;

// The TLS layer of one connection. Used by one thread at a time.
struct TlsConn {
  TcpConn tcp;
  SSL* ssl = nullptr;

  TlsConn() = default;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;
  ~TlsConn();

  // A layer over `fd` with the given side's parameters.
  static std::unique_ptr<TlsConn> New(const TlsConfig& cfg, int fd, const PeerAddr& addr,
                                      Error* err);

  // One step of the handshake on a non-blocking descriptor.
  int Handshake(Error* err);
  // The whole handshake on the calling thread: each wait for the descriptor
  // at most `stepMs`, all of it at most `totalMs`.
  Error HandshakeWithin(int64_t stepMs, int64_t totalMs);
  // Count read; 0 at end of stream; -1 with `err` empty when no data is
  // ready, -1 with `err` set on failure.
  ssize_t Read(void* buf, size_t len, Error* err);
  // Count written; -1 with `err` empty when it would block, -1 with `err`
  // set on failure. A write that would block must be repeated with the same
  // bytes (more may follow them).
  ssize_t Write(const void* buf, size_t len, Error* err);
  // Decrypted bytes held by the layer, ready to read without the socket.
  int Pending() const;
};

}  // namespace velk::util
