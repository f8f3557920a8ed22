/*
 * Drives one TLS connection for a test: Connect opens the socket, loads the certificates and does
 * the handshake, Send writes an encoded command, and Read turns the decrypted bytes into one
 * Reply. Those bytes gather in buf; the helpers walk it by an offset, and only a reply parsed
 * whole is cut off its front. A failing socket or TLS call leaves its reason in error, which Close
 * does not clear.
 */
#include "support/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace velk::test {

namespace {

// Takes the oldest entry of OpenSSL's error queue and drops the rest, so that a later failure is
// not blamed on a stale one. The queue can be empty, as after a socket time-out, and the fixed
// text then stands in.
std::string sslError(const char* what) {
  unsigned long e = ERR_get_error();
  char tmp[256] = "no library error";
  if (e) ERR_error_string_n(e, tmp, sizeof tmp);
  ERR_clear_error();
  return std::string(what) + ": " + tmp;
}

}  // namespace

TlsClient::~TlsClient() { Close(); }

bool TlsClient::Connect(const std::string& host, int port, const std::string& caFile,
                        const std::string& certFile, const std::string& keyFile) {
  // Lets one object connect again: the old handles go, and so do bytes left from the earlier
  // connection.
  Close();
  fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Takes a dotted IPv4 address; names are not looked up.
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    error = std::string("connect: ") + std::strerror(errno);
    return false;
  }
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. Set before the
  // handshake, so that its reads and writes are bounded too; a later change of timeoutMs waits for
  // the next Connect.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    error = sslError("CA file");
    return false;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!certFile.empty() && !keyFile.empty()) {
    if (SSL_CTX_use_certificate_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      error = sslError("client certificate");
      return false;
    }
  }
  ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    error = sslError("handshake");
    return false;
  }
  return true;
}

// May be called at any time, also twice or after a Connect that failed half way. SSL_set_fd leaves
// the descriptor with the caller, so freeing ssl does not close it.
void TlsClient::Close() {
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  if (fd >= 0) close(fd);
  ssl = nullptr;
  ctx = nullptr;
  fd = -1;
  buf.clear();
}

bool TlsClient::SendRaw(std::string_view bytes) {
  if (!ssl) return false;
  // SSL_write is never called with zero bytes, for which its behaviour is undefined.
  while (!bytes.empty()) {
    int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) {
      error = sslError("write");
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool TlsClient::Send(const std::vector<std::string>& args) {
  return SendRaw(EncodeCommand(args));
}

namespace {

bool fill(TlsClient& c) {
  if (!c.ssl) return false;
  char tmp[16384];
  int n = SSL_read(c.ssl, tmp, sizeof tmp);
  if (n <= 0) {
    c.error = sslError("read");
    return false;
  }
  c.buf.append(tmp, static_cast<size_t>(n));
  return true;
}

// Searches from pos again after each fill, so an ending split between two reads is still found. An
// offset, unlike a pointer, stays good when buf grows.
bool readLine(TlsClient& c, size_t& pos, std::string& line) {
  for (;;) {
    size_t e = c.buf.find("\r\n", pos);
    if (e != std::string::npos) {
      line = c.buf.substr(pos, e - pos);
      pos = e + 2;
      return true;
    }
    if (!fill(c)) return false;
  }
}

// Reads one reply at pos and moves pos past it, calling itself for array elements. With
// "$3\r\nabc\r\n" the line leaves pos at 4, the loop waits for 4 + 3 + 2 = 9 bytes, and pos ends
// at 9.
bool parse(TlsClient& c, size_t& pos, Reply& r) {
  std::string line;
  if (!readLine(c, pos, line) || line.empty()) return false;
  r.type = line[0];
  std::string rest = line.substr(1);
  switch (r.type) {
    case '+':
    case '-':
      r.str = rest;
      return true;
    case ':':
      r.integer = std::stoll(rest);
      return true;
    case '$': {
      long long n = std::stoll(rest);
      // A negative length is the null reply and has no body; zero is an empty string, still
      // followed by its line ending.
      if (n < 0) {
        r.null = true;
        return true;
      }
      while (c.buf.size() < pos + static_cast<size_t>(n) + 2)
        if (!fill(c)) return false;
      r.str = c.buf.substr(pos, static_cast<size_t>(n));
      pos += static_cast<size_t>(n) + 2;
      return true;
    }
    case '*': {
      long long n = std::stoll(rest);
      if (n < 0) {
        r.null = true;
        return true;
      }
      for (long long i = 0; i < n; i++) {
        Reply e;
        if (!parse(c, pos, e)) return false;
        r.elems.push_back(std::move(e));
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

Reply TlsClient::Read() {
  size_t pos = 0;
  Reply r;
  // A failed parse leaves buf untouched, so the bytes of an unfinished reply are still there for
  // the next Read.
  if (!parse(*this, pos, r)) return Reply{};
  buf.erase(0, pos);
  return r;
}

Reply TlsClient::Cmd(const std::vector<std::string>& args) {
  if (!Send(args)) return Reply{};
  return Read();
}

}  // namespace velk::test
