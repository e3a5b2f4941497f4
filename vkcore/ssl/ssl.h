// The framework's certificate helpers: the TLS settings of an HTTPS connector made from its
// certificate, key and CA files. Used by the listeners when they build an HTTPS router.
#pragma once

#include <string>

#include "platform/error/error.h"
#include "platform/http/tls.h"

namespace vkcore::ssl {

// A server key pair and the pool of CAs that client certificates must chain to.
struct CertAndPool {
  platform::http::Certificate cert;
  platform::http::CertPool pool;
};

// Reads the certificate file (a chain, leaf first), the private key file and the CA file, and
// makes the key pair (the key must match the leaf) and the CA pool (every certificate block of
// the CA file that parses; other blocks are skipped). Stops at the first failure: file errors
// name the file; a CA file without any usable certificate gives "Failed appending certs".
platform::Result<CertAndPool> GetCertFromFile(const std::string& publicKeyFile,
                                              const std::string& privateKeyFile,
                                              const std::string& caFile);

// The listeners' TLS settings for the key pair and CA pool: client certificates required and
// verified against the pool, TLS 1.2 at least, the fixed TLS 1.2 suite list, no tickets, no ALPN
// (see platform/http/tls.h).
platform::Result<platform::http::TLSConfig> GetTLSConfigForCerts(
    const platform::http::Certificate& cert, const platform::http::CertPool& certPool);

// GetCertFromFile followed by GetTLSConfigForCerts.
platform::Result<platform::http::TLSConfig> GetTLSConfigFromFiles(const std::string& publicKeyFile,
                                                                  const std::string& privateKeyFile,
                                                                  const std::string& caFile);

}  // namespace vkcore::ssl
