#include "platform/http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace platform::http {
namespace {

std::shared_ptr<X509> OwnX509(X509* x) { return std::shared_ptr<X509>(x, X509_free); }

// The text of the oldest queued OpenSSL error (the cause), and an empty queue afterwards.
std::string TakeOpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Error OpenSSLError(std::string_view what) {
  return Error("tls: " + std::string(what) + ": " + TakeOpenSSLError());
}

// One "-----BEGIN TYPE-----" ... "-----END TYPE-----" block, delimiters included.
struct PemBlock {
  std::string_view type;
  std::string_view text;
};

// The PEM blocks of a text in order; text outside blocks and a BEGIN without its END are
// skipped, as a reader of concatenated certificate files must.
std::vector<PemBlock> PemBlocks(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    size_t typeStart = pos + kBegin.size();
    size_t typeEnd = pem.find("-----", typeStart);
    if (typeEnd == std::string_view::npos) break;
    std::string_view type = pem.substr(typeStart, typeEnd - typeStart);
    if (type.find('\n') != std::string_view::npos) {
      pos = typeStart;
      continue;
    }
    std::string end = "-----END " + std::string(type) + "-----";
    size_t endPos = pem.find(end, typeEnd + 5);
    if (endPos == std::string_view::npos) {
      pos = typeStart;
      continue;
    }
    size_t stop = endPos + end.size();
    blocks.push_back({type, pem.substr(pos, stop - pos)});
    pos = stop;
  }
  return blocks;
}

// A certificate block that carries PEM headers is not a plain certificate and is not read.
bool HasPemHeaders(std::string_view blockText) {
  size_t bodyStart = blockText.find('\n');
  if (bodyStart == std::string_view::npos) return false;
  size_t lineEnd = blockText.find('\n', bodyStart + 1);
  std::string_view firstLine = blockText.substr(bodyStart + 1, lineEnd - bodyStart - 1);
  return firstLine.find(':') != std::string_view::npos;
}

std::shared_ptr<X509> ParseCertificate(std::string_view blockText) {
  BIO* bio = BIO_new_mem_buf(blockText.data(), static_cast<int>(blockText.size()));
  if (!bio) return nullptr;
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  return x ? OwnX509(x) : nullptr;
}

// Never prompts on a terminal for the passphrase of an encrypted key: the key is refused.
int NoPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

Result<Certificate> Certificate::FromPEM(std::string_view certPEM, std::string_view keyPEM) {
  Certificate c;
  for (const PemBlock& b : PemBlocks(certPEM)) {
    if (b.type != "CERTIFICATE") continue;
    auto x = ParseCertificate(b.text);
    if (!x) return Error("tls: failed to parse certificate");
    c.chain_.push_back(std::move(x));
  }
  if (c.chain_.empty()) return Error("tls: no certificate found in the certificate input");

  const PemBlock* keyBlock = nullptr;
  auto blocks = PemBlocks(keyPEM);
  for (const PemBlock& b : blocks) {
    if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      keyBlock = &b;
      break;
    }
  }
  if (!keyBlock) return Error("tls: no private key found in the key input");
  BIO* bio = BIO_new_mem_buf(keyBlock->text.data(), static_cast<int>(keyBlock->text.size()));
  if (!bio) return OpenSSLError("reading the private key");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
  BIO_free(bio);
  if (!key) return OpenSSLError("failed to parse private key");
  c.key_ = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  if (X509_check_private_key(c.chain_.front().get(), key) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  return c;
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  bool added = false;
  for (const PemBlock& b : PemBlocks(pem)) {
    if (b.type != "CERTIFICATE" || HasPemHeaders(b.text)) continue;
    if (auto x = ParseCertificate(b.text)) {
      certs_.push_back(std::move(x));
      added = true;
    }
  }
  return added;
}

Result<TLSConfig> TLSConfig::NewServer(const Certificate& cert, const CertPool& clientCAs) {
  if (cert.chain().empty() || !cert.key()) return Error("tls: empty certificate");
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return OpenSSLError("creating the context");
  TLSConfig cfg;
  cfg.ctx_ = std::shared_ptr<SSL_CTX>(raw, SSL_CTX_free);
  SSL_CTX* ctx = raw;

  if (SSL_CTX_use_certificate(ctx, cert.chain().front().get()) != 1) {
    return OpenSSLError("using the certificate");
  }
  for (size_t i = 1; i < cert.chain().size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, cert.chain()[i].get()) != 1) {
      return OpenSSLError("adding a chain certificate");
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, cert.key()) != 1) return OpenSSLError("using the private key");

  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& ca : clientCAs.certs()) {
    if (X509_STORE_add_cert(store, ca.get()) != 1) {
      // The same CA twice in one file is harmless; anything else is not.
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return OpenSSLError("adding a CA certificate");
      }
      ERR_clear_error();
    }
    // Tells the client which issuers we accept, so it can pick the right certificate.
    if (SSL_CTX_add_client_CA(ctx, ca.get()) != 1) return OpenSSLError("naming a client CA");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // A client certificate must be one issued for client authentication.
  if (SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT) != 1) {
    return OpenSSLError("setting the client purpose");
  }

  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return OpenSSLError("setting the minimum version");
  }
  std::string suites(kTLS12CipherSuites);
  if (SSL_CTX_set_cipher_list(ctx, suites.c_str()) != 1) {
    return OpenSSLError("setting the cipher suites");
  }
  // The library silently drops suites that its security level forbids; the list is a contract
  // with the clients, so a shortened one is an error here rather than a surprise in the field.
  int tls12Suites = 0;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    std::string_view version = SSL_CIPHER_get_version(sk_SSL_CIPHER_value(ciphers, i));
    if (version != "TLSv1.3") ++tls12Suites;
  }
  if (tls12Suites != 8) return Error("tls: the TLS 1.2 cipher suites were not all accepted");

  // No resumption of any kind: no tickets (TLS 1.2 and 1.3) and no server-side session cache.
  // The client's suite order decides, so SSL_OP_CIPHER_SERVER_PREFERENCE stays off.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return cfg;
}

}  // namespace platform::http
