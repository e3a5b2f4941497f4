// TLS settings of the HTTPS listeners: a server key pair, a pool of CA certificates, and the
// server configuration built from them (client certificates required, TLS 1.2 at least, a fixed
// TLS 1.2 suite list). vkcore/ssl builds these from files; Server uses the configuration.
//
// All three are cheap to copy (shared, immutable after construction) and safe to share between
// threads. OpenSSL types stay behind opaque pointers so that including this header costs little.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

struct x509_st;
struct evp_pkey_st;
struct ssl_ctx_st;

namespace platform::http {

// A certificate chain (leaf first) and the private key of its leaf.
class Certificate {
 public:
  // Reads every CERTIFICATE block of certPEM (the chain, leaf first) and the first PRIVATE KEY
  // block of keyPEM (PKCS#1, SEC1 or PKCS#8, unencrypted). Errors: no certificate, a certificate
  // that does not parse, no key, a key that does not parse, a key that does not match the leaf.
  static Result<Certificate> FromPEM(std::string_view certPEM, std::string_view keyPEM);

  const std::vector<std::shared_ptr<x509_st>>& chain() const { return chain_; }
  evp_pkey_st* key() const { return key_.get(); }

 private:
  std::vector<std::shared_ptr<x509_st>> chain_;
  std::shared_ptr<evp_pkey_st> key_;
};

// A set of trusted CA certificates.
class CertPool {
 public:
  // Adds every CERTIFICATE block of pem that parses; other blocks are skipped. Returns whether
  // at least one certificate was added.
  bool AppendCertsFromPEM(std::string_view pem);
  size_t size() const { return certs_.size(); }
  const std::vector<std::shared_ptr<x509_st>>& certs() const { return certs_; }

 private:
  std::vector<std::shared_ptr<x509_st>> certs_;
};

// The TLS 1.2 cipher suites offered, in order of the configuration (OpenSSL names).
inline constexpr std::string_view kTLS12CipherSuites =
    "AES128-SHA:AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES128-GCM-SHA256";

// Server-side TLS settings:
//   - serves `cert`;
//   - requires a client certificate chain that verifies against `clientCAs` and whose leaf may
//     be used for client authentication (extended key usage clientAuth, when it has the
//     extension); the pool's subjects are sent as acceptable CA names;
//   - TLS 1.2 minimum, no maximum (TLS 1.3 with the library's own suites);
//   - TLS 1.2 suites exactly kTLS12CipherSuites, the client's preference deciding;
//   - no session tickets and no session cache (no resumption), no renegotiation, no ALPN.
class TLSConfig {
 public:
  static Result<TLSConfig> NewServer(const Certificate& cert, const CertPool& clientCAs);

  // The OpenSSL context, for the server that makes connections from it.
  ssl_ctx_st* native_handle() const { return ctx_.get(); }

 private:
  std::shared_ptr<ssl_ctx_st> ctx_;
};

}  // namespace platform::http
