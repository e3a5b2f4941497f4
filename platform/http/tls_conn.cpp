#include "platform/http/tls_conn.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/stream.hpp>
#include <string>
#include <vector>

#include "platform/http/conn.h"
#include "platform/http/workers.h"  // completes State::Parked, which State's members destroy

namespace platform::http::internal {

namespace {

std::string CommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int i = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (i < 0) return {};
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
  if (n < 0) return {};
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return cn;
}

// The common names of the certificates the client sent, its own first.
std::vector<std::string> PeerCommonNames(SSL* ssl) {
  std::vector<std::string> names;
  X509* leaf = SSL_get1_peer_certificate(ssl);
  if (!leaf) return names;
  names.push_back(CommonName(leaf));
  // On the server side the library leaves the client's own certificate out of this list.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      if (i == 0 && X509_cmp(c, leaf) == 0) continue;
      names.push_back(CommonName(c));
    }
  }
  X509_free(leaf);
  return names;
}

}  // namespace

// A TLS connection, from its handshake to its end, in the calling thread.
void RunTLSConnection(Server::State& st, tcp::socket sock, std::uint64_t id) {
  std::string remote = RemoteAddress(sock);
  DeadlineSocket ds(std::move(sock), Registration(&st, id), st.opts, st.spills.get());
  SSL* ssl = SSL_new(st.opts.TLS->native_handle());
  if (!ssl) {
    st.Log("http: TLS setup failed for " + remote);
    return;
  }
  asio::ssl::stream<DeadlineSocket> stream(std::move(ds), ssl);
  auto timeout = HeaderTime(st.opts);
  stream.next_layer().SetReadDeadline(Clock::now() + timeout);
  stream.next_layer().SetWriteDeadline(Clock::now() + timeout);
  error_code ec;
  stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) {
    st.Log("http: TLS handshake error from " + remote + ": " + ec.message());
    return;
  }
  Conn<asio::ssl::stream<DeadlineSocket>> conn(st, stream, remote, true,
                                               PeerCommonNames(stream.native_handle()));
  conn.Serve();
}

}  // namespace platform::http::internal
