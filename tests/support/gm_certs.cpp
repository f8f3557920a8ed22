/*
 * Builds a small SM2 chain by running openssl through the shell: a self-signed CA, then two leaf
 * certificates that it signs. Each command must succeed before the next one runs, as later
 * commands read the files that earlier ones wrote; the CA key is dropped last.
 */
#include "support/gm_certs.h"

#include <cstdio>
#include <cstdlib>

namespace velk::test {

namespace {

void sh(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "GM certificates: %s failed\n", cmd.c_str());
    std::abort();
  }
}

}  // namespace

void MakeGmCerts(const std::string& dir, bool withCaKey) {
  const std::string id = " -sm3 -sigopt distid:1234567812345678";
  auto key = [&](const std::string& name) {
    sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + dir + "/" + name + ".key.pem");
  };
  key("CA");
  sh("openssl req -new -x509 -days 30 -subj /CN=velk-test-ca -key " + dir + "/CA.key.pem" + id + " -out " + dir +
     "/CA.cert.pem");
  for (const char* name : {"SS", "SE"}) {
    std::string n = name, base = dir + "/" + n;
    key(n);
    sh("openssl req -new -subj /CN=localhost-" + n + " -key " + base + ".key.pem" + id + " -out " + base + ".csr");
    // The serials, 2 for SS and 3 for SE, differ because one issuer must not give the same serial
    // twice.
    sh("openssl x509 -req -days 30 -in " + base + ".csr -CA " + dir + "/CA.cert.pem -CAkey " + dir +
       "/CA.key.pem -set_serial " + (n == "SS" ? "2" : "3") + id + " -vfyopt distid:1234567812345678 -out " +
       base + ".cert.pem");
    std::remove((base + ".csr").c_str());
  }
  if (!withCaKey) std::remove((dir + "/CA.key.pem").c_str());
}

}  // namespace velk::test
