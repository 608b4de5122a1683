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
#pragma once

#include <cstddef>
#include <functional>
#include <string>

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

// The verify callback for one connection to `host` (a name or an IP
// address): the chain must reach a trusted root and the certificate must be
// for `host`.
std::function<bool(bool, boost::asio::ssl::verify_context&)> peerVerifier(std::string host);

}  // namespace ferrowyn
