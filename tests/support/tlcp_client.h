#pragma once
// A minimal GM/T TLS (TLCP, ECC_SM4_CBC_SM3) client for tests and
// benchmarks, written apart from the server's layer: its own records, key
// schedule and handshake, the crypto library for SM2, SM3 and SM4.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/resp.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace velk::test {

struct TlcpClientOptions {
  std::vector<uint16_t> suites = {0xE013};
  uint16_t version = 0x0101;
  // Where to stop on purpose: 0 runs the whole handshake; 1 after sending
  // ClientHello, 2 after reading the server's flight, 3 after sending
  // ClientKeyExchange.
  int stopAfter = 0;
  bool wrongFinished = false;
};

struct TlcpClient {
  int fd = -1;
  int timeoutMs = 5000;
  std::string error;       // why the last call failed
  int alert = -1;          // description of an alert from the server, -1 none
  std::vector<std::string> certs;  // certificates the server sent, DER, in order
  std::string in;          // bytes read, not yet records
  std::string data;        // application bytes not yet consumed
  std::string clientMac, serverMac, clientKey, serverKey;
  uint64_t clientSeq = 0, serverSeq = 0;
  bool writeProtected = false, readProtected = false;
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;

  TlcpClient() = default;
  TlcpClient(const TlcpClient&) = delete;
  TlcpClient& operator=(const TlcpClient&) = delete;
  ~TlcpClient();

  // Connects and runs the handshake (or its part the options ask for).
  bool Connect(const std::string& host, int port, const TlcpClientOptions& opt = {});
  void Close();
  // One record of `type` with `body`, protected once keys are on;
  // `badMac` flips a bit of its MAC.
  bool SendRecord(uint8_t type, std::string_view body, bool badMac = false);
  bool SendRaw(std::string_view bytes);
  // Application data in records of at most 16384 bytes.
  bool SendData(std::string_view bytes);
  bool Send(const std::vector<std::string>& args);
  Reply Read();
  Reply Cmd(const std::vector<std::string>& args);
  // True when the server sends an alert or closes within `ms`.
  bool WaitAlertOrClose(int ms);
  // Records read since the handshake: how many carried application data.
  int dataRecords = 0;
};

}  // namespace velk::test
