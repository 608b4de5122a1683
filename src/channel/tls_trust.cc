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

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <memory>
#include <utility>

namespace ferrowyn {

namespace ssl = boost::asio::ssl;

#ifdef _WIN32

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The longest the engine may spend on one fetch (a missing intermediate, a
// root the ROOT store gains by auto-update). Revocation is not checked, so
// the engine's accumulative limit for revocation fetches does not apply.
constexpr DWORD kUrlRetrievalTimeoutMs = 10'000;

// Chain errors that leave a chain untrusted whatever the policy check says.
// (Wine's SSL policy passes a chain that ends short of a root.)
constexpr DWORD kChainFaults = CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT |
                               CERT_TRUST_IS_EXPLICIT_DISTRUST | CERT_TRUST_IS_NOT_SIGNATURE_VALID |
                               CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_CYCLIC |
                               CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_INVALID_BASIC_CONSTRAINTS;

std::string derOf(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &p) != n) return {};
  return der;
}

std::wstring utf16(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n) != n)
    return {};
  return w;
}

// Whether the Windows chain engine takes `leafDer`, with the certificates the
// peer sent beside it, for a server certificate of `host`. The engine may
// fetch a root the ROOT store does not hold yet, so this can block on a fresh
// installation, for kUrlRetrievalTimeoutMs per fetch.
bool chainEngineAccepts(const std::string& leafDer, STACK_OF(X509) * sent, const std::string& host) {
  // A name is checked by the engine too; an address only by OpenSSL (the
  // callback's host-name check), as not every engine matches addresses.
  boost::system::error_code notAddress;
  boost::asio::ip::make_address(host, notAddress);
  std::wstring serverName;
  if (notAddress) {
    serverName = utf16(host);
    if (serverName.empty()) return false;
  }

  HCERTSTORE peerCerts = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!peerCerts) return false;
  for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
    std::string der = derOf(sk_X509_value(sent, i));
    if (der.empty()) continue;
    CertAddEncodedCertificateToStore(peerCerts, kEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
  }

  bool accepted = false;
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
    chainPara.dwUrlRetrievalTimeout = kUrlRetrievalTimeoutMs;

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

// OpenSSL's verification, and the chain engine's for a chain OpenSSL's roots
// cannot complete. OpenSSL reports each problem of a chain in a callback of
// its own; the engine is asked once per leaf and its verdict kept for the
// callbacks that follow (the callback is copied, so the verdict is shared).
class ChainEngineFallback {
 public:
  explicit ChainEngineFallback(std::string host)
      : nameCheck_(host), host_(std::move(host)), verdict_(std::make_shared<Verdict>()) {}

  bool operator()(bool preverified, ssl::verify_context& vctx) const {
    X509_STORE_CTX* sctx = vctx.native_handle();
    bool completedByEngine = false;
    if (!preverified && isIncompleteChain(X509_STORE_CTX_get_error(sctx)) && engineAccepts(sctx)) {
      preverified = true;
      completedByEngine = true;
    }
    bool ok = nameCheck_(preverified, vctx);
    if (ok && completedByEngine) X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return ok;
  }

 private:
  struct Verdict {
    std::string leafDer;  // the leaf the verdict is for
    bool accepted = false;
  };

  bool engineAccepts(X509_STORE_CTX* sctx) const {
    X509* leaf = X509_STORE_CTX_get0_cert(sctx);
    if (!leaf) return false;
    std::string der = derOf(leaf);
    if (der.empty()) return false;
    if (verdict_->leafDer != der) {
      verdict_->leafDer = der;
      verdict_->accepted = chainEngineAccepts(der, X509_STORE_CTX_get0_untrusted(sctx), host_);
    }
    return verdict_->accepted;
  }

  ssl::host_name_verification nameCheck_;
  std::string host_;
  std::shared_ptr<Verdict> verdict_;
};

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

std::function<bool(bool, ssl::verify_context&)> peerVerifier(std::string host) {
  return ChainEngineFallback(std::move(host));
}

#else  // !_WIN32

void prepareTls() {}

std::size_t loadSystemRoots(ssl::context& ctx) {
  ctx.set_default_verify_paths();
  return 0;
}

std::function<bool(bool, ssl::verify_context&)> peerVerifier(std::string host) {
  return ssl::host_name_verification(std::move(host));
}

#endif

}  // namespace ferrowyn
