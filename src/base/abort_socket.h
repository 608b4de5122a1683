// Ends a TCP socket at once, with whatever is pending on it: a write that
// waits for a peer that takes nothing ends too. Closing alone leaves such a
// write pending under Wine; the shutdown ends it there, the cancel ends what
// is queued, the close frees the descriptor. Safe to call more than once.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace ferrowyn {

inline void abortSocket(boost::asio::ip::tcp::socket& s) {
  if (!s.is_open()) return;
  boost::system::error_code ignored;
  s.shutdown(boost::asio::socket_base::shutdown_both, ignored);
  s.cancel(ignored);
  s.close(ignored);
}

}  // namespace ferrowyn
