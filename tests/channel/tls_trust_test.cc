#ifdef _WIN32
// <wincrypt.h> before OpenSSL's headers, as in tls_trust.cc.
#include <windows.h>
#include <wincrypt.h>
#undef X509_NAME
#undef X509_EXTENSIONS
#undef X509_CERT_PAIR
#undef PKCS7_ISSUER_AND_SERIAL
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE
#endif

#include "channel/tls_trust.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace ferrowyn {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making the test certificates: ") + what);
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  check(ext != nullptr, value);
  check(X509_add_ext(cert, ext, -1) == 1, value);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer` (itself when null).
Cert makeCert(const char* cn, long serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
              const std::vector<std::pair<int, const char*>>& extensions) {
  Cert c(X509_new());
  check(c != nullptr, "X509_new");
  check(X509_set_version(c.get(), X509_VERSION_3) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial) == 1, "serial");
  check(X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600) != nullptr, "notAfter");
  check(X509_set_pubkey(c.get(), key) == 1, "public key");
  X509_NAME* subject = X509_get_subject_name(c.get());
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                                   0) == 1,
        "subject");
  X509* signer = issuer ? issuer : c.get();
  check(X509_set_issuer_name(c.get(), X509_get_subject_name(signer)) == 1, "issuer");
  for (const auto& [nid, value] : extensions) addExtension(c.get(), signer, nid, value);
  check(X509_sign(c.get(), issuerKey, EVP_sha256()) > 0, "signature");
  return c;
}

// A CA and a server certificate for localhost and 127.0.0.1 that it signed,
// made once for the whole suite.
struct TestPki {
  Key caKey, leafKey;
  Cert ca, leaf;
};

const TestPki& testPki() {
  static const TestPki pki = [] {
    prepareTls();
    TestPki p;
    p.caKey.reset(EVP_EC_gen("P-256"));
    p.leafKey.reset(EVP_EC_gen("P-256"));
    check(p.caKey && p.leafKey, "P-256 keys");
    p.ca = makeCert("Ferrowyn Test CA", 1, p.caKey.get(), nullptr, p.caKey.get(),
                    {{NID_basic_constraints, "critical,CA:TRUE"},
                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                     {NID_subject_key_identifier, "hash"}});
    p.leaf = makeCert("localhost", 2, p.leafKey.get(), p.ca.get(), p.caKey.get(),
                      {{NID_basic_constraints, "critical,CA:FALSE"},
                       {NID_key_usage, "critical,digitalSignature"},
                       {NID_ext_key_usage, "serverAuth"},
                       {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                       {NID_authority_key_identifier, "keyid:always"}});
    return p;
  }();
  return pki;
}

// Sets an environment variable for as long as it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(name_, value.c_str());
  }
  ~ScopedEnv() { set(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const char* name, const char* value) {  // null: remove
#ifdef _WIN32
    _putenv_s(name, value ? value : "");
#else
    if (value) setenv(name, value, 1);
    else unsetenv(name);
#endif
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A file holding `cert` in PEM, removed with the object.
class PemFile {
 public:
  explicit PemFile(X509* cert) {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("ferrowyn-tls-trust-" + std::to_string(rd()) + ".pem");
    BIO* bio = BIO_new(BIO_s_mem());
    check(bio && PEM_write_bio_X509(bio, cert) == 1, "PEM");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::ofstream(path_, std::ios::binary).write(data, n);
    BIO_free(bio);
  }
  ~PemFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  PemFile(const PemFile&) = delete;
  PemFile& operator=(const PemFile&) = delete;
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// How the client comes to trust the test CA, if at all.
enum class CaTrust {
  none,
  addedToStore,  // added to the context's store by hand
  certFileEnv,   // in the file named by SSL_CERT_FILE when the system's roots are loaded
};

struct HandshakeOutcome {
  std::optional<error_code> client, server;
  long verifyResult = -1;  // the client's
};

// One TLS handshake on loopback: a server with the test leaf (and the CA
// behind it when `serverSendsCa`), a client whose trust is the system's roots
// (and the test CA as `trust` says) checking the peer for `host`.
HandshakeOutcome handshake(CaTrust trust, bool serverSendsCa, const std::string& host) {
  const TestPki& pki = testPki();
  asio::io_context io;

  ssl::context serverCtx(ssl::context::tls_server);
  if (SSL_CTX_use_certificate(serverCtx.native_handle(), pki.leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(serverCtx.native_handle(), pki.leafKey.get()) != 1)
    throw std::runtime_error("server certificate not accepted");
  if (serverSendsCa && SSL_CTX_add1_chain_cert(serverCtx.native_handle(), pki.ca.get()) != 1)
    throw std::runtime_error("server chain not accepted");

  ssl::context clientCtx(ssl::context::tls_client);
  if (trust == CaTrust::certFileEnv) {
    PemFile caFile(pki.ca.get());
    ScopedEnv env("SSL_CERT_FILE", caFile.path());
    loadSystemRoots(clientCtx);
  } else {
    loadSystemRoots(clientCtx);
  }
  if (trust == CaTrust::addedToStore && X509_STORE_add_cert(SSL_CTX_get_cert_store(clientCtx.native_handle()), pki.ca.get()) != 1)
    throw std::runtime_error("CA not added to the client's store");
  clientCtx.set_verify_mode(ssl::verify_peer);

  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ssl::stream<tcp::socket> server(io, serverCtx);
  ssl::stream<tcp::socket> client(io, clientCtx);
  client.set_verify_callback(peerVerifier(host));

  HandshakeOutcome out;
  acceptor.async_accept(server.next_layer(), [&](error_code ec) {
    if (ec) {
      out.server = ec;
      return;
    }
    server.async_handshake(ssl::stream_base::server, [&](error_code ec) {
      out.server = ec;
      server.next_layer().close();
    });
  });
  client.next_layer().async_connect(acceptor.local_endpoint(), [&](error_code ec) {
    if (ec) {
      out.client = ec;
      return;
    }
    client.async_handshake(ssl::stream_base::client, [&](error_code ec) {
      out.client = ec;
      out.verifyResult = SSL_get_verify_result(client.native_handle());
      if (ec) client.next_layer().close();  // the alert is out; the server sees it, or the end
    });
  });
  io.run_for(10s);
  if (!io.stopped()) throw std::runtime_error("the handshake did not end within 10s");
  return out;
}

bool isVerificationFailure(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

TEST(TlsTrust, PeerVerification) {
#ifdef _WIN32
  constexpr bool kCertFileRead = false;  // the roots are the ROOT store's
#else
  constexpr bool kCertFileRead = true;
#endif
  struct Case {
    const char* what;
    CaTrust trust;
    bool serverSendsCa;
    const char* host;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{
           {"trusted CA, leaf alone", CaTrust::addedToStore, false, "localhost", true},
           {"trusted CA, leaf and CA", CaTrust::addedToStore, true, "localhost", true},
           {"trusted CA, dialled by address", CaTrust::addedToStore, false, "127.0.0.1", true},
           {"CA in SSL_CERT_FILE", CaTrust::certFileEnv, false, "localhost", kCertFileRead},
           {"unknown CA, leaf alone", CaTrust::none, false, "localhost", false},
           {"unknown CA, leaf and CA", CaTrust::none, true, "localhost", false},
           {"trusted CA, another host", CaTrust::addedToStore, false, "example.com", false},
           {"trusted CA, another address", CaTrust::addedToStore, false, "127.0.0.2", false},
       }) {
    SCOPED_TRACE(c.what);
    HandshakeOutcome out = handshake(c.trust, c.serverSendsCa, c.host);
    ASSERT_TRUE(out.client.has_value());
    ASSERT_TRUE(out.server.has_value());
    if (c.accepted) {
      EXPECT_FALSE(*out.client) << out.client->message();
      EXPECT_FALSE(*out.server) << out.server->message();
      EXPECT_EQ(out.verifyResult, X509_V_OK);
    } else {
      EXPECT_TRUE(isVerificationFailure(*out.client)) << out.client->message();
      EXPECT_TRUE(*out.server);  // the client's alert, or the connection it closed
    }
  }
}

#ifdef _WIN32
TEST(TlsTrust, LoadsTheWindowsRootStore) {
  prepareTls();
  ssl::context ctx(ssl::context::tls_client);
  std::size_t loaded = loadSystemRoots(ctx);

  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(roots, nullptr);
  std::size_t enumerated = 0;
  Cert first;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    if (enumerated++ == 0) {
      const unsigned char* p = cert->pbCertEncoded;
      first.reset(d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded)));
    }
  }
  CertCloseStore(roots, 0);

  EXPECT_GT(enumerated, 0u);
  EXPECT_EQ(loaded, enumerated);
  ASSERT_TRUE(first);
  bool found = false;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.native_handle()));
  for (int i = 0; i < sk_X509_OBJECT_num(objects) && !found; ++i) {
    X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    found = x && X509_NAME_cmp(X509_get_subject_name(x), X509_get_subject_name(first.get())) == 0;
  }
  EXPECT_TRUE(found);
}
#endif

}  // namespace
}  // namespace ferrowyn
