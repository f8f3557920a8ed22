#pragma once
// SM2 certificates for GM/T TLS tests, made with the openssl command: a CA,
// a signing pair SS and an encryption pair SE, signed with SM3 and the ID
// 1234567812345678.
#include <string>

namespace velk::test {

// Writes CA.cert.pem, SS.cert.pem, SS.key.pem, SE.cert.pem and SE.key.pem
// into `dir`, and CA.key.pem too when `withCaKey`. Aborts the test program
// on failure.
void MakeGmCerts(const std::string& dir, bool withCaKey = false);

}  // namespace velk::test
