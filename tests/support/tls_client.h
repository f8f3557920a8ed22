#pragma once
// A small blocking RESP client over TLS for end-to-end tests.
#include <string>
#include <string_view>
#include <vector>

#include "support/resp.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace velk::test {

struct TlsClient {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string buf;    // decrypted bytes not consumed yet
  std::string error;  // why the last call failed
  int timeoutMs = 5000;

  TlsClient() = default;
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  ~TlsClient();

  // Connects and completes the handshake, verifying the server against
  // `caFile`; presents `certFile` and `keyFile` when both are given.
  bool Connect(const std::string& host, int port, const std::string& caFile,
               const std::string& certFile = "", const std::string& keyFile = "");
  void Close();
  bool SendRaw(std::string_view bytes);
  bool Send(const std::vector<std::string>& args);
  // One reply; type 0 on time-out, failure or a closed connection.
  Reply Read();
  Reply Cmd(const std::vector<std::string>& args);
};

}  // namespace velk::test
