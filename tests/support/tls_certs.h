#pragma once
// Throwaway certificate authorities and certificates made at test time.
#include <string>

namespace velk::test {

// PEM files written into one directory: a CA, and a server and a client
// certificate signed by it (the server one for "localhost" and 127.0.0.1).
struct CertFiles {
  std::string dir;
  std::string caCert, caKey;
  std::string serverCert, serverKey;
  std::string clientCert, clientKey;
};

// Makes a fresh CA named `name` and its two certificates under `dir`, the
// file names starting with `name`. Aborts the test program on failure.
CertFiles MakeTestCerts(const std::string& dir, const std::string& name = "test");

}  // namespace velk::test
