// Whom the client trusts over wss: the roots of the system it runs on, and
// the host name it dialled.
//
// On Linux the roots are OpenSSL's default locations (SSL_CERT_FILE and
// SSL_CERT_DIR override them). On Windows OpenSSL knows neither the system's
// certificate store nor a meaningful default location (its built-in one is a
// path of the machine it was built on, and nothing there may be read), so the
// roots are copied from the ROOT store, and a chain those roots cannot
// complete is put to the Windows chain engine, which fetches roots the store
// does not hold yet.
//
// The chain engine may wait on the network, and the TLS layer asks its verify
// callback synchronously, on the io thread. So the callback does only what
// needs no waiting (OpenSSL's own verification and the host-name check) and
// lets a chain that lacks only its issuer or root through the handshake
// provisionally; `PeerTrust::confirm` then puts that chain to the engine on a
// worker thread, and nothing may be sent on the connection before it has
// said yes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
class verify_context;
}  // namespace boost::asio::ssl

namespace ferrowyn {

// To be called before the first TLS context is made. On Windows it keeps
// OpenSSL from loading a configuration file; elsewhere it does nothing.
void prepareTls();

// Makes the system's root certificates the trust anchors of `ctx`. Returns how
// many were added (0 where OpenSSL reads them lazily from the file system).
std::size_t loadSystemRoots(boost::asio::ssl::context& ctx);

// A peer's chain that the loaded roots could not complete.
struct PeerChain {
  std::string host;                       // the name or address dialled
  std::vector<std::string> certificates;  // DER: the peer's own first, then the others it sent
};

// A second opinion on such a chain: whether it leads to a trusted root and is
// for `chain.host`. It may block for as long as `budget` (fetching a missing
// root), so it runs on a worker thread, on a copy of the chain; it must be
// safe to call from any thread.
using ChainCheck = std::function<bool(const PeerChain& chain, std::chrono::milliseconds budget)>;

// The system's second opinion: the Windows chain engine. Empty elsewhere,
// where OpenSSL's roots are the system's own and a chain they cannot
// complete is refused.
ChainCheck systemChainCheck();

// The error of a peer that is not trusted: the one the TLS handshake reports
// when the verify callback refuses the chain.
boost::system::error_code untrustedPeerError();

// The trust of one TLS connection to `host`. Install `verifier()` before the
// handshake; after it, `confirm()` must succeed before anything is written
// on the connection. Copies share one state; used on the io thread only.
class PeerTrust {
 public:
  // Without `check`, a chain the roots cannot complete is refused in the
  // handshake itself.
  PeerTrust(std::string host, ChainCheck check);

  // The verify callback: the chain must reach a loaded root (or, when there
  // is a check, lack only its issuer or root, and then it is held for the
  // check) and the certificate must be for `host`.
  std::function<bool(bool, boost::asio::ssl::verify_context&)> verifier() const;

  // After a successful handshake: no error when the peer is trusted, at once
  // when the roots completed its chain, else when the check, run on a worker
  // thread with `budget`, says yes. untrustedPeerError() when it says no;
  // operation_aborted when abandoned. May be awaited once.
  boost::asio::awaitable<boost::system::error_code> confirm(std::chrono::milliseconds budget);

  // Ends a confirm() under way at once (its check still runs to its end on
  // the worker, and its verdict is dropped); one that starts later fails.
  void abandon();

  // Whether confirm() has found the peer trusted.
  bool trusted() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ferrowyn
