// The relay client's trust on Windows, where OpenSSL's default trust store is the folder of an
// installed OpenSSL, which nothing fills: with SSL_CERT_FILE and SSL_CERT_DIR unset it takes the
// system's root store, and it still refuses a relay whose certificate no trusted root leads to.
// A process of its own, since it takes SSL_CERT_FILE away from the whole process.
// (Under wine the root store is the host's list of authorities and cannot be added to, so the
// test CA cannot be made a system root here: what is checked is that every system root reaches
// OpenSSL, and that trust stays checked.)
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <windows.h>

#include <wincrypt.h>  // after windows.h, which it needs

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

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

// OpenSSL reads no configuration file: one that it would refuse, named where it looks for one,
// changes nothing. (It reads it at its first use in a process, which this test is in its own run
// of the suite, as CTest starts each test.)
TEST(SystemTrust, OpenSslReadsNoConfigurationFile) {
  const auto config = std::filesystem::temp_directory_path() / "zelk-refused-openssl.cnf";
  {
    std::ofstream out(config);
    out << "config_diagnostics = 1\nopenssl_conf = main\n[main]\nssl_conf = missing\n";
  }
  _putenv_s("OPENSSL_CONF", config.string().c_str());
  auto tls = ws_tls_new();
  _putenv_s("OPENSSL_CONF", "");
  std::filesystem::remove(config);
  EXPECT_TRUE(tls.has_value()) << display_transport_error(tls.error());
}

// Where OpenSSL would look for its configuration, trust store and modules: folders of an
// installed OpenSSL, which only an administrator can write, never a path of the build machine,
// which on Windows names a folder of the current drive that any user can make.
TEST(SystemTrust, OpenSslsOwnFoldersAreAnAdministratorsOnes) {
  const std::pair<const char*, std::string> folders[] = {
      {"configuration", OpenSSL_version(OPENSSL_DIR)},
      {"trust file", X509_get_default_cert_file()},
      {"trust folder", X509_get_default_cert_dir()},
      {"engines", OpenSSL_version(OPENSSL_ENGINES_DIR)},
      {"modules", OpenSSL_version(OPENSSL_MODULES_DIR)},
  };
  for (const auto& [what, folder] : folders) {
    SCOPED_TRACE(what);
    std::string path = folder;
    // OpenSSL_version puts the folder in quotes after a name: OPENSSLDIR: "C:/...".
    if (const auto quote = path.find('"'); quote != std::string::npos)
      path = path.substr(quote + 1, path.rfind('"') - quote - 1);
    EXPECT_TRUE(path.starts_with("C:/Program Files/")) << path;
  }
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
