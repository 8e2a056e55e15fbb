// The relay client's trust on Windows, where OpenSSL's default trust store is a path of the
// build machine: with SSL_CERT_FILE and SSL_CERT_DIR unset it takes the system's root store,
// and it still refuses a relay whose certificate no trusted root leads to. A process of its own,
// since it takes SSL_CERT_FILE away from the whole process.
// (Under wine the root store is the host's list of authorities and cannot be added to, so the
// test CA cannot be made a system root here: what is checked is that every system root reaches
// OpenSSL, and that trust stays checked.)
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <windows.h>

#include <wincrypt.h>  // after windows.h, which it needs

#include <cstdlib>
#include <set>
#include <string>

#include "support/relay_server.h"
#include "transport/relay_transport.h"
#include "transport/ws_client.h"
#include "transport_test_util.h"

namespace zelk::transport {
namespace {

using test::RelayServer;
using testing::key_of;

// The distinct certificates of the system's root store, as DER bytes.
std::set<std::string> system_roots() {
  std::set<std::string> roots;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return roots;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store, cert)) {
    roots.emplace(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return roots;
}

TEST(SystemTrust, EverySystemRootReachesOpenSsl) {
  const std::set<std::string> roots = system_roots();
  ASSERT_FALSE(roots.empty());
  X509_STORE* store = X509_STORE_new();
  ASSERT_NE(store, nullptr);
  EXPECT_GE(add_system_roots(store), roots.size());

  std::set<std::string> held;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert == nullptr) continue;
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert, &der);
    ASSERT_GT(size, 0);
    held.emplace(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
  }
  X509_STORE_free(store);
  EXPECT_EQ(held, roots);
}

TEST(SystemTrust, ARelayNoSystemRootVouchesForIsRefused) {
  auto server = RelayServer::start();  // trusts its test CA through SSL_CERT_FILE
  _putenv_s("SSL_CERT_FILE", "");
  ASSERT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);

  auto client = relay_transport_new(server->https_url(), server->token());
  ASSERT_TRUE(client.has_value());
  auto inbox = client->http().fetch_inbox(key_of(1));
  ASSERT_FALSE(inbox.has_value());
  EXPECT_EQ(inbox.error().kind, TransportErrorKind::Backend);
  EXPECT_NE(inbox.error().text.find("certificate"), std::string::npos) << inbox.error().text;

  auto tls = ws_tls_new();
  ASSERT_TRUE(tls.has_value());
  const std::string wss = "wss://" + server->https_url().substr(std::string("https://").size());
  const std::string inbox_url = wss + "/inbox/" + hex_encode_32(key_of(1));
  EXPECT_FALSE(WsConnection::connect(inbox_url, "Bearer " + server->token(), **tls).has_value());

  // Named again, the test CA is trusted by both.
  _putenv_s("SSL_CERT_FILE", RelayServer::ca_file().string().c_str());
  auto named = relay_transport_new(server->https_url(), server->token());
  ASSERT_TRUE(named.has_value());
  auto read = named->http().fetch_inbox(key_of(1));
  ASSERT_TRUE(read.has_value()) << display_transport_error(read.error());
  auto named_tls = ws_tls_new();
  ASSERT_TRUE(named_tls.has_value());
  auto ws = WsConnection::connect(inbox_url, "Bearer " + server->token(), **named_tls);
  ASSERT_TRUE(ws.has_value()) << display_transport_error(ws.error());
  (*ws)->close();
}

}  // namespace
}  // namespace zelk::transport
