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

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cancel_context.h"
#include "channel/control_socket.h"
#include "support/co_test.h"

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

// A CA and a server certificate for localhost and 127.0.0.1 that it signed
// (and one for another host, with the same key), made once for the whole
// suite.
struct TestPki {
  Key caKey, leafKey;
  Cert ca, leaf, otherLeaf;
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
    p.otherLeaf = makeCert("elsewhere.test", 3, p.leafKey.get(), p.ca.get(), p.caKey.get(),
                           {{NID_basic_constraints, "critical,CA:FALSE"},
                            {NID_key_usage, "critical,digitalSignature"},
                            {NID_ext_key_usage, "serverAuth"},
                            {NID_subject_alt_name, "DNS:elsewhere.test"},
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
  std::optional<error_code> client;  // the handshake's, then the confirmation's
  std::optional<error_code> server;  // the handshake's
  std::size_t serverReceived = 0;    // bytes after the handshake, until the client went
  long verifyResult = -1;            // the client's
};

// A TLS server context with `leaf` (and the CA behind it when `sendCa`).
void useServerCertificate(ssl::context& ctx, X509* leaf, bool sendCa) {
  const TestPki& pki = testPki();
  if (SSL_CTX_use_certificate(ctx.native_handle(), leaf) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.native_handle(), pki.leafKey.get()) != 1)
    throw std::runtime_error("server certificate not accepted");
  if (sendCa && SSL_CTX_add1_chain_cert(ctx.native_handle(), pki.ca.get()) != 1)
    throw std::runtime_error("server chain not accepted");
}

// One TLS handshake on loopback: a server with the test leaf (and the CA
// behind it when `serverSendsCa`), a client whose trust is the system's roots
// and its chain check (and the test CA as `trust` says) checking the peer
// for `host`, as the client confirms it after the handshake.
HandshakeOutcome handshake(CaTrust trust, bool serverSendsCa, const std::string& host) {
  const TestPki& pki = testPki();
  asio::io_context io;

  ssl::context serverCtx(ssl::context::tls_server);
  useServerCertificate(serverCtx, pki.leaf.get(), serverSendsCa);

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
  PeerTrust peerTrust(host, systemChainCheck());
  client.set_verify_callback(peerTrust.verifier());

  HandshakeOutcome out;
  std::vector<char> serverBuffer(4096);
  acceptor.async_accept(server.next_layer(), [&](error_code ec) {
    if (ec) {
      out.server = ec;
      return;
    }
    server.async_handshake(ssl::stream_base::server, [&](error_code ec) {
      out.server = ec;
      if (ec) {
        server.next_layer().close();
        return;
      }
      // The client sends nothing: this read ends when it goes.
      server.async_read_some(asio::buffer(serverBuffer), [&](error_code, std::size_t n) {
        out.serverReceived = n;
        server.next_layer().close();
      });
    });
  });
  client.next_layer().async_connect(acceptor.local_endpoint(), [&](error_code ec) {
    if (ec) {
      out.client = ec;
      return;
    }
    client.async_handshake(ssl::stream_base::client, [&](error_code ec) {
      out.verifyResult = SSL_get_verify_result(client.native_handle());
      if (ec) {
        out.client = ec;
        client.next_layer().close();  // the alert is out; the server sees it, or the end
        return;
      }
      asio::co_spawn(io, peerTrust.confirm(std::chrono::milliseconds(10'000)),
                     [&](std::exception_ptr, error_code ec) {
                       out.client = ec;
                       client.next_layer().close();
                     });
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
      // The client's alert or the connection it closed ended the server's
      // handshake, or (a chain left to the chain check) the client went
      // after it without a word.
      if (!systemChainCheck()) {
        EXPECT_TRUE(*out.server);
      }
      EXPECT_EQ(out.serverReceived, 0u);
    }
  }
}

// A wss server on 127.0.0.1 for one connection, with `leaf` (and the CA
// behind it when `sendCa`). It accepts a WebSocket upgrade and then reads
// until the client goes; it records the upgrade's target, or whether any
// byte came when no request did.
class WssServer {
 public:
  WssServer(asio::io_context& io, X509* leaf, bool sendCa)
      : ctx_(ssl::context::tls_server),
        acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        changed_(io.get_executor()) {
    useServerCertificate(ctx_, leaf, sendCa);
  }

  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

  asio::awaitable<void> serveOne() {
    namespace beast = boost::beast;
    auto [aec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!aec) {
      beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(beast::tcp_stream(std::move(sock)), ctx_);
      auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (!hec) {
        beast::flat_buffer buffer;
        beast::http::request_parser<beast::http::empty_body> request;
        auto [rec, n] =
            co_await beast::http::async_read_header(ws.next_layer(), buffer, request, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (rec) {
          bytesWithoutRequest_ = buffer.size() > 0 || request.got_some();
        } else {
          upgradeTarget_ = std::string(request.get().target());
          changed_.notify();
          auto [wec] = co_await ws.async_accept(request.get(), asio::as_tuple(asio::use_awaitable));
          if (!wec) {
            beast::flat_buffer message;
            auto [mec, m] = co_await ws.async_read(message, asio::as_tuple(asio::use_awaitable));
            (void)mec;
            (void)m;
          }
        }
      }
    }
    ended_ = true;
    changed_.notify();
  }

  asio::awaitable<void> waitForTheEnd() {
    bool ended = co_await testing::until(changed_, [this] { return ended_; }, std::chrono::seconds(10));
    if (!ended) throw std::runtime_error("the server's connection did not end");
  }

  const std::optional<std::string>& upgradeTarget() const { return upgradeTarget_; }
  bool bytesWithoutRequest() const { return bytesWithoutRequest_; }

 private:
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  testing::Notifier changed_;
  std::optional<std::string> upgradeTarget_;
  bool bytesWithoutRequest_ = false;
  bool ended_ = false;
};

WsEndpoint loopbackEndpoint(const WssServer& server) {
  WsEndpoint ep;
  ep.tls = true;
  ep.host = "127.0.0.1";
  ep.port = server.port();
  ep.hostHeader = "127.0.0.1:" + ep.port;
  ep.target = "/ws?key=K";
  return ep;
}

std::string derOf(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  check(n > 0, "DER");
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  check(i2d_X509(cert, &p) == n, "DER");
  return der;
}

// What the client reports for a server it does not trust.
std::string untrustedText() { return "tls: " + untrustedPeerError().message(); }

// A chain the roots cannot complete (the test CA is nobody's root) is put to
// the dial's chain check after the TLS handshake, and the upgrade goes out
// only when the check says yes.
TEST(TlsTrust, DialPutsAnIncompleteChainToTheCheckBeforeTheUpgrade) {
  const TestPki& pki = testPki();
  enum class Check { none, accepts, refuses };
  struct Case {
    const char* what;
    bool otherHostsLeaf;
    bool serverSendsCa;
    Check check;
    bool connects;
    std::size_t certificatesChecked;  // 0: the check is not asked
  };
  for (const Case& c : std::vector<Case>{
           {"leaf alone, the check says yes", false, false, Check::accepts, true, 1},
           {"leaf and CA, the check says yes", false, true, Check::accepts, true, 2},
           {"the check says no", false, false, Check::refuses, false, 1},
           {"no check", false, false, Check::none, false, 0},
           {"the check would say yes, the certificate is for another host", true, false, Check::accepts, false, 0},
       }) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    WssServer server(io, c.otherHostsLeaf ? pki.otherLeaf.get() : pki.leaf.get(), c.serverSendsCa);
    std::vector<PeerChain> asked;  // written on the io thread only
    DialOptions options;
    options.chainCheck = nullptr;
    if (c.check != Check::none) {
      const bool verdict = c.check == Check::accepts;
      options.chainCheck = [&io, &asked, verdict](const PeerChain& chain, std::chrono::milliseconds) {
        asio::post(io, [&asked, chain] { asked.push_back(chain); });
        return verdict;
      };
    }
    DialResult result;
    testing::runCo(io, [&]() -> asio::awaitable<void> {
      asio::co_spawn(io, server.serveOne(), asio::detached);
      auto ctx = std::make_shared<CancelContext>(io.get_executor());
      WsEndpoint endpoint = loopbackEndpoint(server);
      result = co_await dialControlSocket(io.get_executor(), endpoint, options, ctx);
      if (result.socket) result.socket->drop();
      co_await server.waitForTheEnd();
    });

    if (c.connects) {
      EXPECT_TRUE(result.socket);
      EXPECT_FALSE(result.error) << result.error.text();
      EXPECT_EQ(server.upgradeTarget(), std::optional<std::string>("/ws?key=K"));
    } else {
      EXPECT_FALSE(result.socket);
      EXPECT_EQ(result.error.text(), untrustedText());
      EXPECT_FALSE(server.upgradeTarget());
      EXPECT_FALSE(server.bytesWithoutRequest());
    }
    if (c.certificatesChecked == 0) {
      EXPECT_TRUE(asked.empty());
    } else {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].host, "127.0.0.1");
      ASSERT_EQ(asked[0].certificates.size(), c.certificatesChecked);
      EXPECT_EQ(asked[0].certificates[0], derOf(pki.leaf.get()));
      if (c.certificatesChecked > 1) {
        EXPECT_EQ(asked[0].certificates[1], derOf(pki.ca.get()));
      }
    }
  }
}

// A check that blocks on its worker thread until the io thread has run a
// task of its own, and then says `verdict`. Shared with the check, which may
// still be ending on its worker when the test is over.
struct GatedCheck : std::enable_shared_from_this<GatedCheck> {
  explicit GatedCheck(asio::io_context& io) : io(io), opened(gate.get_future().share()) {}

  // `onEntry` runs on the io thread while the check waits at the gate.
  ChainCheck check(std::function<void()> onEntry, bool verdict) {
    return [self = shared_from_this(), onEntry = std::move(onEntry), verdict](const PeerChain&,
                                                                              std::chrono::milliseconds) {
      asio::post(self->io, onEntry);
      // Bounded, so that a check wrongly run on the io thread fails the test
      // instead of holding it for ever.
      const bool wasOpened = self->opened.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      self->returned = true;
      return wasOpened && verdict;
    };
  }
  void open() {
    if (!isOpen) gate.set_value();
    isOpen = true;
  }

  asio::io_context& io;
  std::promise<void> gate;
  std::shared_future<void> opened;
  bool isOpen = false;                // io thread
  std::atomic<bool> returned{false};  // set by the check as it ends
};

TEST(TlsTrust, TheChainCheckLeavesTheIoThreadFree) {
  const TestPki& pki = testPki();
  asio::io_context io;
  WssServer server(io, pki.leaf.get(), false);
  auto gated = std::make_shared<GatedCheck>(io);
  bool ranDuringTheCheck = false;
  bool upgradeSentDuringTheCheck = false;
  DialOptions options;
  options.handshakeTimeout = std::chrono::seconds(60);
  options.chainCheck = gated->check(
      [&] {
        ranDuringTheCheck = !gated->returned;
        upgradeSentDuringTheCheck = server.upgradeTarget().has_value();
        gated->open();
      },
      true);

  DialResult result;
  testing::runCo(
      io,
      [&]() -> asio::awaitable<void> {
        asio::co_spawn(io, server.serveOne(), asio::detached);
        auto ctx = std::make_shared<CancelContext>(io.get_executor());
        WsEndpoint endpoint = loopbackEndpoint(server);
        result = co_await dialControlSocket(io.get_executor(), endpoint, options, ctx);
        if (result.socket) result.socket->drop();
        co_await server.waitForTheEnd();
      },
      std::chrono::seconds(60));
  gated->open();

  EXPECT_TRUE(ranDuringTheCheck);
  EXPECT_FALSE(upgradeSentDuringTheCheck);
  EXPECT_TRUE(result.socket) << result.error.text();
  EXPECT_EQ(server.upgradeTarget(), std::optional<std::string>("/ws?key=K"));
}

// Cancelling a dial ends it at once even while its chain check is still
// running; the check's verdict, a yes that comes later, is dropped.
TEST(TlsTrust, CancellingTheDialDoesNotWaitForTheChainCheck) {
  const TestPki& pki = testPki();
  asio::io_context io;
  WssServer server(io, pki.leaf.get(), false);
  auto gated = std::make_shared<GatedCheck>(io);
  auto ctx = std::make_shared<CancelContext>(io.get_executor());
  DialOptions options;
  options.handshakeTimeout = std::chrono::seconds(60);
  options.chainCheck = gated->check([&] { ctx->cancel(); }, true);

  DialResult result;
  bool checkEndedBeforeTheDial = true;
  testing::runCo(
      io,
      [&]() -> asio::awaitable<void> {
        asio::co_spawn(io, server.serveOne(), asio::detached);
        WsEndpoint endpoint = loopbackEndpoint(server);
        result = co_await dialControlSocket(io.get_executor(), endpoint, options, ctx);
        checkEndedBeforeTheDial = gated->returned;
        gated->open();
        co_await server.waitForTheEnd();
      },
      std::chrono::seconds(60));
  gated->open();

  EXPECT_FALSE(checkEndedBeforeTheDial);
  EXPECT_FALSE(result.socket);
  EXPECT_EQ(result.error.text(), "operation cancelled");
  EXPECT_FALSE(server.upgradeTarget());
  EXPECT_FALSE(server.bytesWithoutRequest());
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
