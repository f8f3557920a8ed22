/*
 * Makes a throwaway P-256 certificate authority and a server and a client certificate signed by
 * it, and writes all three with their keys as PEM files. MakeTestCerts drives the helpers: newKey,
 * then newCert, which adds its extensions through addExt, then the writers. The authority must
 * come first, since its name and key go into the other two. A failed check ends the process
 * through die, so callers get no error to handle.
 */
#include "support/tls_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace velk::test {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  std::abort();
}

EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) die("key generation");
  return k;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension code both certificates; the "hash" key identifier is computed
  // from the subject's public key, which must therefore be set already.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) die("extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is freed here.
  X509_EXTENSION_free(ext);
}

// A certificate for `cn` with `key`, signed by `issuerKey` (self-signed when
// `issuer` is null).
X509* newCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
              long serial) {
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago, so a clock slightly behind still accepts it, and for 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : x;
  if (ca) {
    addExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x, iss, NID_basic_constraints, "CA:FALSE");
    addExt(x, iss, NID_ext_key_usage, "serverAuth,clientAuth");
    addExt(x, iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  addExt(x, iss, NID_subject_key_identifier, "hash");
  // Comes last because the signature covers every field and extension set above.
  if (!X509_sign(x, issuerKey, EVP_sha256())) die("signing");
  return x;
}

void writeCert(const std::string& path, X509* x) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || !PEM_write_X509(f, x)) die("writing a certificate");
  std::fclose(f);
}

// Without a cipher or passphrase the key is written unencrypted, so it can be loaded without a
// prompt.
void writeKey(const std::string& path, EVP_PKEY* k) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || !PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr))
    die("writing a key");
  std::fclose(f);
}

}  // namespace

// `dir` must exist, as opening a file does not create it. Files are named after `name`, so sets
// with different names can share a directory: "a" gives a-ca.crt, a-server.key and so on.
CertFiles MakeTestCerts(const std::string& dir, const std::string& name) {
  CertFiles f;
  f.dir = dir;
  std::string base = dir + "/" + name;
  f.caCert = base + "-ca.crt";
  f.caKey = base + "-ca.key";
  f.serverCert = base + "-server.crt";
  f.serverKey = base + "-server.key";
  f.clientCert = base + "-client.crt";
  f.clientKey = base + "-client.key";

  EVP_PKEY* caKey = newKey();
  // Self-signed: no issuer, and its own key signs. The serials 1 to 3 differ because one issuer
  // must not repeat a serial.
  X509* ca = newCert(name + " CA", caKey, nullptr, caKey, true, 1);
  EVP_PKEY* srvKey = newKey();
  X509* srv = newCert("localhost", srvKey, ca, caKey, false, 2);
  EVP_PKEY* cliKey = newKey();
  X509* cli = newCert(name + " client", cliKey, ca, caKey, false, 3);

  writeCert(f.caCert, ca);
  writeKey(f.caKey, caKey);
  writeCert(f.serverCert, srv);
  writeKey(f.serverKey, srvKey);
  writeCert(f.clientCert, cli);
  writeKey(f.clientKey, cliKey);

  for (X509* x : {ca, srv, cli}) X509_free(x);
  for (EVP_PKEY* k : {caKey, srvKey, cliKey}) EVP_PKEY_free(k);
  return f;
}

}  // namespace velk::test
