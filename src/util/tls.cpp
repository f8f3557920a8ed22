/*
 * Builds TLS settings from certificate files and runs the TLS layer of one connection on OpenSSL.
 * A config function makes a context, loads the CA pool, then the key pair, and sets how the peer
 * is verified; TlsConn::New makes a connection from the result. OpenSSL's reads and writes pass
 * through a custom BIO to the TcpConn inside the TlsConn. The handshake, read and write calls
 * clear OpenSSL's error queue and errno first, since the outcome is judged from both.
 */
#include "util/tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/fd.h"
#include "util/util.h"

namespace velk::util {

namespace {

// The text of the oldest queued library error (in buf, or the library's
// own), or `fallback`; the queue is emptied either way.
std::string_view sslErrorInto(char (&buf)[256], std::string_view fallback) noexcept {
  unsigned long first = ERR_get_error();
  std::string_view text = fallback;
  if (first != 0) {
    ERR_error_string_n(first, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(first);
    text = reason ? reason : buf;
  }
  ERR_clear_error();
  return text;
}

std::string sslErrorText(std::string_view fallback) {
  char buf[256];
  return std::string(sslErrorInto(buf, fallback));
}

Error tlsError(std::string_view what) noexcept { return JoinError({"tls: ", what}); }

// Reads a whole file; a failure carries the system error.
Error readFile(const std::string& path, std::string* out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open " + path, errno);
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return SysError("read " + path, e);
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  return {};
}

SSL_CTX* newTemplate(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that drops the link without a closing alert reads as end of stream.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A write may stop after part of the data, and a repeated one may pass the same bytes at another
  // address, as the caller's buffer may have moved.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (server) SSL_CTX_set_num_tickets(ctx, 0);
  return ctx;
}

// The existence checks and the loading of a certificate and key pair.
Error loadKeyPair(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile) {
  Error e;
  if (!PathExists(certFile, &e) || !e.ok()) return MakeError("tls cert file no exits: " + certFile);
  if (!PathExists(keyFile, &e) || !e.ok()) return MakeError("tls cert key file no exits: " + keyFile);
  // Old queue entries would otherwise supply the text of a failure below.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    return tlsError("cannot load certificate " + certFile + ": " +
                    sslErrorText("no certificate found"));
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return tlsError("cannot load private key " + keyFile + ": " + sslErrorText("no key found"));
  if (SSL_CTX_check_private_key(ctx) != 1)
    return tlsError("private key does not match public key: " + sslErrorText("mismatch"));
  return {};
}

// The BIO that runs the layer over a TcpConn: one system call per read or
// write, a would-block read reported as a retry.
int bioRead(BIO* b, char* buf, int len) {
  auto* tcp = static_cast<TcpConn*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  Error err;
  ssize_t n = tcp->Read(buf, static_cast<size_t>(len), &err);
  if (n > 0) return static_cast<int>(n);
  if (!err.ok()) {
    BIO_set_retry_read(b);
    return -1;
  }
  return 0;  // end of stream
}

int bioWrite(BIO* b, const char* buf, int len) {
  auto* tcp = static_cast<TcpConn*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  Error err;
  ssize_t n = tcp->Write(buf, static_cast<size_t>(len), &err);
  if (n >= 0) return static_cast<int>(n);
  // Without the retry flag a full socket buffer would be reported as a failure, not as
  // SSL_ERROR_WANT_WRITE.
  if (err.code == EAGAIN || err.code == EWOULDBLOCK || err.code == EINTR) BIO_set_retry_write(b);
  errno = err.code;
  return -1;
}

// OpenSSL flushes the BIO after writing handshake messages and takes 0 for a failure, so a flush
// answers 1 though nothing is buffered here.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* tcpConnBioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velk tcpconn");
    BIO_meth_set_read(bm, bioRead);
    BIO_meth_set_write(bm, bioWrite);
    BIO_meth_set_ctrl(bm, bioCtrl);
    BIO_meth_set_create(bm, bioCreate);
    return bm;
  }();
  return m;
}

}  // namespace

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx); }

void X509StoreFree::operator()(X509_STORE* s) const { X509_STORE_free(s); }

Error loadCaCertFile(X509_STORE* pool, const std::string& path, bool* added) {
  *added = false;
  std::string pem;
  if (Error e = readFile(path, &pem); !e.ok()) return e;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return tlsError("out of memory");
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Stops where no further block starts, and also at a block that cannot be decoded;
    // certificates added before that stay in the pool.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    // Only certificate blocks count; anything else is skipped.
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        if (X509_STORE_add_cert(pool, cert) == 1) *added = true;
        // The store holds its own reference to an added certificate, so this one is dropped either
        // way.
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return {};
}

// Fills one pool from the file, then the directory. On success count receives the number of files,
// not of certificates: a CA file with three certificates plus two directory files gives 3.
CertPool loadCaCert(const std::string& caFile, const std::string& caDir, Error* err,
                    int* count) {
  CertPool pool(X509_STORE_new());
  int n = 0;
  Error existErr;
  if (!caFile.empty() && (PathExists(caFile, &existErr), existErr.ok())) {
    bool added = false;
    Error e = loadCaCertFile(pool.get(), caFile, &added);
    if (!e.ok() || !added) {
      *err = MakeError("cannot load root CA certification:" + caFile);
      return nullptr;
    }
    n = 1;
  }
  if (!caDir.empty()) {
    std::vector<std::string> files;
    if (ListDir(caDir, &files).ok()) {
      for (const auto& f : files) {
        bool added = false;
        Error e = loadCaCertFile(pool.get(), f, &added);
        // One listed file that yields no certificate fails the whole load, and the pool is freed.
        if (!e.ok() || !added) {
          *err = MakeError("cannot load root CA certification" + f);
          return nullptr;
        }
        n++;
      }
    }
  }
  if (n == 0) {
    *err = MakeError("root ca certification not set");
    return nullptr;
  }
  if (count) *count = n;
  return pool;
}

// A text other than "no" and "optional", even an empty one, gives the strictest mode.
int ClientAuthMode(const std::string& authClient) {
  if (authClient == "no") return TLS_NO_CLIENT_CERT;
  if (authClient == "optional") return TLS_VERIFY_CLIENT_CERT_IF_GIVEN;
  return TLS_REQUIRE_AND_VERIFY_CLIENT_CERT;
}

std::shared_ptr<TlsConfig> CreateTlsConfig4Server(const std::string& certFile,
                                                  const std::string& keyFile,
                                                  const std::string& caFile,
                                                  const std::string& caDir,
                                                  const std::string& authClient, Error* err) {
  auto cfg = std::make_shared<TlsConfig>();
  cfg->server = true;
  cfg->ctx = newTemplate(true);
  if (!cfg->ctx) {
    *err = tlsError(sslErrorText("cannot create context"));
    return nullptr;
  }
  CertPool pool = loadCaCert(caFile, caDir, err, &cfg->caCount);
  if (!pool) return nullptr;
  // The context takes over the store, hence release: a pool that kept it would free it a second
  // time.
  SSL_CTX_set_cert_store(cfg->ctx, pool.release());
  if (certFile.empty() || keyFile.empty()) {
    *err = MakeError("tls cert file or key file is empty");
    return nullptr;
  }
  if (Error e = loadKeyPair(cfg->ctx, certFile, keyFile); !e.ok()) {
    *err = e;
    return nullptr;
  }
  cfg->hasCertificate = true;
  cfg->clientAuth = ClientAuthMode(authClient);
  // With "optional" a client may send no certificate, but one it sends must verify; the required
  // mode adds the flag that also fails a client sending none.
  int mode = SSL_VERIFY_NONE;
  if (cfg->clientAuth == TLS_VERIFY_CLIENT_CERT_IF_GIVEN) mode = SSL_VERIFY_PEER;
  if (cfg->clientAuth == TLS_REQUIRE_AND_VERIFY_CLIENT_CERT)
    mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(cfg->ctx, mode, nullptr);
  return cfg;
}

std::shared_ptr<TlsConfig> CreateTlsConfig4Client(const std::string& certFile,
                                                  const std::string& keyFile,
                                                  const std::string& caFile,
                                                  const std::string& caDir,
                                                  const std::string&, Error* err) {
  auto cfg = std::make_shared<TlsConfig>();
  cfg->ctx = newTemplate(false);
  if (!cfg->ctx) {
    *err = tlsError(sslErrorText("cannot create context"));
    return nullptr;
  }
  CertPool pool = loadCaCert(caFile, caDir, err, &cfg->caCount);
  if (!pool) return nullptr;
  SSL_CTX_set_cert_store(cfg->ctx, pool.release());
  if (!certFile.empty() && !keyFile.empty()) {
    if (Error e = loadKeyPair(cfg->ctx, certFile, keyFile); !e.ok()) {
      *err = e;
      return nullptr;
    }
    cfg->hasCertificate = true;
  }
  // On a client this makes the handshake fail unless the server's chain verifies against the pool.
  SSL_CTX_set_verify(cfg->ctx, SSL_VERIFY_PEER, nullptr);
  return cfg;
}

// The layer of one connection.

TlsConn::~TlsConn() { SSL_free(ssl); }

std::unique_ptr<TlsConn> TlsConn::New(const TlsConfig& cfg, int fd, const PeerAddr& addr,
                                      Error* err) {
  auto t = std::make_unique<TlsConn>();
  t->tcp.fd = fd;
  t->tcp.addr = addr;
  ERR_clear_error();
  t->ssl = SSL_new(cfg.ctx);
  BIO* bio = t->ssl ? BIO_new(tcpConnBioMethod()) : nullptr;
  if (!bio) {
    *err = tlsError(sslErrorText("cannot create connection"));
    return nullptr;
  }
  // The BIO keeps a bare pointer to tcp, so the TlsConn must stay at one address while ssl is in
  // use.
  BIO_set_data(bio, &t->tcp);
  // One BIO serves both directions and ssl takes it over, so SSL_free frees it too; the descriptor
  // stays open, as the BIO has no destroy step.
  SSL_set_bio(t->ssl, bio, bio);
  if (cfg.server)
    SSL_set_accept_state(t->ssl);
  else
    SSL_set_connect_state(t->ssl);
  return t;
}

namespace {

// A failed call that met a plain end of stream.
bool plainEof(int code, int sysErrno) noexcept {
  // SSL_ERROR_SYSCALL also covers failed system calls, which leave errno set; an empty queue with
  // errno 0 means that the stream just ended.
  return code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && sysErrno == 0;
}

// Why a call on the layer failed: "tls: " and the system's or the
// library's text ("EOF" for a plain end of stream). Made without throwing.
Error failureError(SSL* ssl, int code, int sysErrno) noexcept {
  char buf[256];
  if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    ERR_clear_error();
    return tlsError(sysErrno ? ErrnoInto(buf, sysErrno) : std::string_view("EOF"));
  }
  std::string_view text = sslErrorInto(buf, "unknown error");
  long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_OK) return tlsError(text);
  return JoinError({"tls: ", text, ": ", X509_verify_cert_error_string(verify)});
}

}  // namespace

// One step of the handshake, to be called again once the descriptor is ready in the direction
// asked for. err is written only on TLS_HS_FAILED.
int TlsConn::Handshake(Error* err) {
  // SSL_get_error looks at the queue as well as rc, so an entry left by an earlier call could turn
  // a plain want into a failure.
  ERR_clear_error();
  errno = 0;
  int rc = SSL_do_handshake(ssl);
  if (rc == 1) return TLS_HS_DONE;
  int code = SSL_get_error(ssl, rc);
  if (code == SSL_ERROR_WANT_READ) return TLS_HS_WANT_READ;
  if (code == SSL_ERROR_WANT_WRITE) return TLS_HS_WANT_WRITE;
  if (code == SSL_ERROR_ZERO_RETURN) {
    *err = MakeError("EOF");
  } else {
    *err = failureError(ssl, code, errno);
  }
  return TLS_HS_FAILED;
}

// Repeats Handshake with a poll in between until it ends, one wait runs out, or totalMs is used
// up. With stepMs 5000 and totalMs 8000, a wait that begins 6000 ms in is cut to 2000. A blocking
// descriptor would defeat these limits, since Handshake itself could then wait.
Error TlsConn::HandshakeWithin(int64_t stepMs, int64_t totalMs) {
  int64_t deadline = MsTime() + totalMs;
  for (;;) {
    Error err;
    int r = Handshake(&err);
    if (r == TLS_HS_DONE) return {};
    if (r == TLS_HS_FAILED) return err;
    int64_t wait = deadline - MsTime();
    if (wait > stepMs) wait = stepMs;
    if (wait <= 0) return tlsError("handshake timeout");
    pollfd p{};
    p.fd = tcp.fd;
    p.events = r == TLS_HS_WANT_READ ? POLLIN : POLLOUT;
    int rc = ::poll(&p, 1, static_cast<int>(wait));
    // A signal only cuts the wait short: the handshake is tried again and the time left is worked
    // out anew.
    if (rc < 0 && errno != EINTR) return SysError("poll", errno);
    if (rc == 0) return tlsError("handshake timeout");
  }
}

// Returns -1 with err clear when the call must be repeated later. That includes a want to write,
// since TLS may have to send messages of its own during a read.
ssize_t TlsConn::Read(void* buf, size_t len, Error* err) {
  *err = Error{};
  if (len == 0) return 0;
  ERR_clear_error();
  errno = 0;
  int n = SSL_read(ssl, buf, len > INT32_MAX ? INT32_MAX : static_cast<int>(len));
  if (n > 0) return n;
  int code = SSL_get_error(ssl, n);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return -1;
  if (code == SSL_ERROR_ZERO_RETURN) return 0;
  const int sysErrno = errno;
  if (plainEof(code, sysErrno)) {
    ERR_clear_error();
    return 0;
  }
  *err = failureError(ssl, code, sysErrno);
  return -1;
}

// Returns the count taken, which may be below len, or -1. When err is clear on -1, the same bytes
// must be offered again, as OpenSSL may already have encrypted some of them.
ssize_t TlsConn::Write(const void* buf, size_t len, Error* err) {
  *err = Error{};
  if (len == 0) return 0;
  ERR_clear_error();
  errno = 0;
  int n = SSL_write(ssl, buf, len > INT32_MAX ? INT32_MAX : static_cast<int>(len));
  if (n > 0) return n;
  int code = SSL_get_error(ssl, n);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return -1;
  const int sysErrno = errno;
  // An end of stream is a failure here, unlike in Read, since the bytes were not taken.
  if (plainEof(code, sysErrno)) {
    ERR_clear_error();
    *err = MakeError("tls: connection closed by peer");
    return -1;
  }
  *err = failureError(ssl, code, sysErrno);
  return -1;
}

// Counts decrypted bytes still held inside ssl. A poll on the descriptor does not show them, so a
// caller that waits for readiness must read them out first.
int TlsConn::Pending() const { return SSL_pending(ssl); }

}  // namespace velk::util
