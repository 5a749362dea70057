// Certificates for TLS tests, made afresh in the test process: a throw-away
// CA and a server certificate it signed for 127.0.0.1 and localhost (EC P-256,
// valid from an hour ago for thirty days). Nothing is read from or written to
// the source tree.
#pragma once

#include <string>

namespace ps5x::test {

struct TlsTestFiles {
  std::string ca_file;    // PEM: the CA certificate, the one a client must trust
  std::string cert_file;  // PEM: the server certificate
  std::string key_file;   // PEM: the server's private key
};

// Writes ca.pem, server.pem and server.key into dir (which must exist) and
// answers their paths. Throws std::runtime_error when OpenSSL fails.
TlsTestFiles MakeTlsTestFiles(const std::string& dir);

}  // namespace ps5x::test
