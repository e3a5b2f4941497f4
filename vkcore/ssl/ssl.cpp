/*
 * Loads the server's certificate, key and CA files and turns them into server TLS settings.
 * GetCertFromFile reads and parses the files in a fixed order and returns the first error
 * unchanged. GetTLSConfigFromFiles chains it with GetTLSConfigForCerts, so both report the same
 * texts for bad files.
 */
#include "vkcore/ssl/ssl.h"

#include "platform/io/io.h"
#include "vkcore/jsons/jsons.h"

namespace vkcore::ssl {

using platform::Error;
using platform::Result;
using platform::http::Certificate;
using platform::http::CertPool;
using platform::http::TLSConfig;

Result<CertAndPool> GetCertFromFile(const std::string& publicKeyFile,
                                    const std::string& privateKeyFile, const std::string& caFile) {
  auto certPEM = platform::io::ReadFile(publicKeyFile);
  if (!certPEM.ok()) return certPEM.error();
  auto keyPEM = platform::io::ReadFile(privateKeyFile);
  if (!keyPEM.ok()) return keyPEM.error();
  auto cert = Certificate::FromPEM(certPEM.value(), keyPEM.value());
  if (!cert.ok()) return cert.error();
  // The CA file is read only after the key pair has parsed, so a key that does not match is
  // reported even when the CA file is missing.
  auto caPEM = platform::io::ReadFile(caFile);
  if (!caPEM.ok()) return caPEM.error();
  CertPool pool;
  // The pool's false result carries no cause, so a fixed text stands for every CA file without a
  // usable certificate.
  if (!pool.AppendCertsFromPEM(caPEM.value())) return Error("Failed appending certs");
  return CertAndPool{std::move(cert).value(), std::move(pool)};
}

Result<TLSConfig> GetTLSConfigForCerts(const Certificate& cert, const CertPool& certPool) {
  return TLSConfig::NewServer(cert, certPool);
}

Result<TLSConfig> GetTLSConfigFromFiles(const std::string& publicKeyFile,
                                        const std::string& privateKeyFile,
                                        const std::string& caFile) {
  auto certs = GetCertFromFile(publicKeyFile, privateKeyFile, caFile);
  if (!certs.ok()) return certs.error();
  return GetTLSConfigForCerts(certs.value().cert, certs.value().pool);
}

}  // namespace vkcore::ssl
