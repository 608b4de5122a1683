#include "channel/tls_trust.h"

#ifdef _WIN32
// The chain engine's parameters hold a time limit for its network fetches
// only with the structure's later fields.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
// <wincrypt.h> names some of its constants like OpenSSL's types; it comes
// before OpenSSL's headers and the names are given back to OpenSSL.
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

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "base/offload.h"

namespace ferrowyn {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace {

std::string derOf(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &p) != n) return {};
  return der;
}

// The errors with which OpenSSL says that its roots do not complete the
// chain (the last one follows the first when the peer sent the leaf alone).
bool isIncompleteChain(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return true;
    default:
      return false;
  }
}

}  // namespace

#ifdef _WIN32

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The longest the engine may spend on one fetch (a missing intermediate, a
// root the ROOT store gains by auto-update), however much time the caller
// would give it.
constexpr std::chrono::milliseconds kUrlRetrievalLimit{10'000};

// Chain errors that leave a chain untrusted whatever the policy check says.
// (Wine's SSL policy passes a chain that ends short of a root.)
constexpr DWORD kChainFaults = CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT |
                               CERT_TRUST_IS_EXPLICIT_DISTRUST | CERT_TRUST_IS_NOT_SIGNATURE_VALID |
                               CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_CYCLIC |
                               CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_INVALID_BASIC_CONSTRAINTS;

std::wstring utf16(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n) != n)
    return {};
  return w;
}

// Whether the Windows chain engine takes the chain for a server certificate
// of its host. Blocks while the engine fetches what it lacks; each fetch is
// cut off after `budget` (kUrlRetrievalLimit at most). Revocation is not
// checked, so the engine's accumulative limit for revocation fetches does
// not apply.
bool chainEngineAccepts(const PeerChain& peer, std::chrono::milliseconds budget) {
  if (peer.certificates.empty()) return false;
  // A name is checked by the engine too; an address only by OpenSSL (the
  // callback's host-name check), as not every engine matches addresses.
  boost::system::error_code notAddress;
  boost::asio::ip::make_address(peer.host, notAddress);
  std::wstring serverName;
  if (notAddress) {
    serverName = utf16(peer.host);
    if (serverName.empty()) return false;
  }

  HCERTSTORE peerCerts = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!peerCerts) return false;
  for (const std::string& der : peer.certificates)
    CertAddEncodedCertificateToStore(peerCerts, kEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);

  bool accepted = false;
  const std::string& leafDer = peer.certificates.front();
  PCCERT_CONTEXT leaf = CertCreateCertificateContext(kEncoding, reinterpret_cast<const BYTE*>(leafDer.data()),
                                                     static_cast<DWORD>(leafDer.size()));
  if (leaf) {
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof(chainPara);
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    chainPara.dwUrlRetrievalTimeout =
        static_cast<DWORD>(std::clamp(budget, std::chrono::milliseconds(1), kUrlRetrievalLimit).count());

    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (CertGetCertificateChain(nullptr, leaf, nullptr, peerCerts, &chainPara, 0, nullptr, &chain) && chain &&
        (chain->TrustStatus.dwErrorStatus & kChainFaults) == 0) {
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA sslPara{};
      sslPara.cbSize = sizeof(sslPara);
      sslPara.dwAuthType = AUTHTYPE_SERVER;
      sslPara.fdwChecks = 0;
      sslPara.pwszServerName = serverName.empty() ? nullptr : serverName.data();
      CERT_CHAIN_POLICY_PARA policyPara{};
      policyPara.cbSize = sizeof(policyPara);
      policyPara.pvExtraPolicyPara = &sslPara;
      CERT_CHAIN_POLICY_STATUS status{};
      status.cbSize = sizeof(status);
      accepted = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara, &status) &&
                 status.dwError == 0;
    }
    if (chain) CertFreeCertificateChain(chain);
    CertFreeCertificateContext(leaf);
  }
  CertCloseStore(peerCerts, 0);
  return accepted;
}

}  // namespace

void prepareTls() {
  // OpenSSL's configuration file lives under a directory fixed when OpenSSL
  // was built; on Windows that is a path on the build machine. Marking the
  // configuration as loaded before anything loads it keeps it unread.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

std::size_t loadSystemRoots(ssl::context& ctx) {
  // Not set_default_verify_paths: its locations are on the build machine.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (!roots) return 0;
  std::size_t added = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    const unsigned char* p = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded));
    if (!x) continue;
    if (X509_STORE_add_cert(store, x) == 1) ++added;  // a duplicate counts as added
    X509_free(x);
  }
  CertCloseStore(roots, 0);
  // A certificate OpenSSL could not read leaves an error that must not be
  // taken for the error of a later operation.
  ERR_clear_error();
  return added;
}

ChainCheck systemChainCheck() { return chainEngineAccepts; }

#else  // !_WIN32

void prepareTls() {}

std::size_t loadSystemRoots(ssl::context& ctx) {
  ctx.set_default_verify_paths();
  return 0;
}

ChainCheck systemChainCheck() { return {}; }

#endif

error_code untrustedPeerError() {
  return error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED)),
                    asio::error::get_ssl_category());
}

struct PeerTrust::State {
  State(std::string h, ChainCheck c) : host(std::move(h)), check(std::move(c)), nameCheck(host) {}

  // Whether the chain in `sctx`, which the roots cannot complete, may pass
  // the handshake to be checked afterwards; keeps it for the check. Only
  // during the first handshake: a chain shown later (a renegotiation) would
  // never be checked.
  bool holdForCheck(X509_STORE_CTX* sctx) {
    if (!check || phase != Phase::handshake) return false;
    std::string leaf = derOf(X509_STORE_CTX_get0_cert(sctx));
    if (leaf.empty()) return false;
    if (held) return held->certificates.front() == leaf;
    PeerChain chain{host, {leaf}};
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sctx);
    for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
      std::string der = derOf(sk_X509_value(sent, i));
      if (der.empty()) return false;
      if (der != leaf) chain.certificates.push_back(std::move(der));
    }
    held = std::move(chain);
    return true;
  }

  enum class Phase { handshake, confirming, trusted, refused };

  const std::string host;
  const ChainCheck check;
  const ssl::host_name_verification nameCheck;
  Phase phase = Phase::handshake;
  std::optional<PeerChain> held;  // let through the handshake, not checked yet
  bool abandoned = false;
  std::optional<bool> verdict;           // the check's, once it is back
  std::optional<asio::steady_timer> wake;  // ends confirm's wait
};

PeerTrust::PeerTrust(std::string host, ChainCheck check)
    : state_(std::make_shared<State>(std::move(host), std::move(check))) {}

std::function<bool(bool, ssl::verify_context&)> PeerTrust::verifier() const {
  return [s = state_](bool preverified, ssl::verify_context& vctx) {
    X509_STORE_CTX* sctx = vctx.native_handle();
    bool held = false;
    if (!preverified && isIncompleteChain(X509_STORE_CTX_get_error(sctx)) && s->holdForCheck(sctx)) {
      preverified = true;
      held = true;
    }
    bool ok = s->nameCheck(preverified, vctx);
    if (ok && held) X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return ok;
  };
}

// The check goes to the io_context's worker threads, but not through
// offload(): that keeps its caller until the work ends, and a dial that is
// cancelled or runs out of time must end at once, while the chain engine
// may wait on the network for longer. So the work gets copies of all it
// reads, hands its verdict to the io thread by a post, and is not counted as
// work of the io_context: an abandoned check holds up neither this wait nor
// the end of run(). (The workers are joined before the io_context goes, so
// the post always finds it.)
asio::awaitable<error_code> PeerTrust::confirm(std::chrono::milliseconds budget) {
  std::shared_ptr<State> s = state_;
  if (s->phase != State::Phase::handshake) co_return untrustedPeerError();
  if (!s->held) {
    s->phase = State::Phase::trusted;
    co_return error_code();
  }
  if (s->abandoned) {
    s->phase = State::Phase::refused;
    co_return error_code(asio::error::operation_aborted);
  }
  s->phase = State::Phase::confirming;
  const auto ex = co_await asio::this_coro::executor;
  s->wake.emplace(ex, asio::steady_timer::time_point::max());
  auto& workers = asio::use_service<OffloadWorkers>(asio::query(ex, asio::execution::context));
  asio::post(workers.executor(), [chain = std::move(*s->held), check = s->check, budget, ex, s]() mutable {
    bool ok = false;
    try {
      ok = check(chain, budget);
    } catch (...) {
    }
    // Only the io thread touches the state, and it lets the state go there.
    asio::post(ex, [s = std::move(s), ok] {
      s->verdict = ok;
      s->wake->cancel();
    });
  });
  s->held.reset();

  if (!s->verdict && !s->abandoned) {
    auto [ignored] = co_await s->wake->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ignored;
  }
  if (s->abandoned || !s->verdict) {
    s->phase = State::Phase::refused;
    co_return error_code(asio::error::operation_aborted);
  }
  if (!*s->verdict) {
    s->phase = State::Phase::refused;
    co_return untrustedPeerError();
  }
  s->phase = State::Phase::trusted;
  co_return error_code();
}

void PeerTrust::abandon() {
  state_->abandoned = true;
  if (state_->wake) state_->wake->cancel();
}

bool PeerTrust::trusted() const { return state_->phase == State::Phase::trusted; }

}  // namespace ferrowyn
