#pragma once
// A throw-away certificate authority and a server certificate signed by it,
// made when the hub starts so that no private key lives in the repository.
// Tests trust ca.pem through CURL_CA_BUNDLE / SSL_CERT_FILE.
#include <string>
#include <vector>

#include "base/error.h"

namespace nolvane::devhub {

struct TlsFiles {
  std::string caCert;      // <dir>/ca.pem
  std::string serverCert;  // <dir>/server.pem
  std::string serverKey;   // <dir>/server.key
};

// Reuses the files in dir when all are present, so a restarted hub stays
// trusted; otherwise makes them with the openssl tool. names are the server
// certificate's subject alternative names (IP addresses or DNS names).
Result<TlsFiles> ensureTestCertificates(const std::string& dir, const std::vector<std::string>& names);

}  // namespace nolvane::devhub
