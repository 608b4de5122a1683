// Ends a TCP socket at once, with whatever is pending on it: a write that
// waits for a peer that takes nothing ends too. Closing alone leaves such a
// write pending under Wine; the shutdown ends it there, the cancel ends what
// is queued, the close frees the descriptor. Safe to call more than once.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string_view>

namespace ferrowyn {

inline void abortSocket(boost::asio::ip::tcp::socket& s) {
  if (!s.is_open()) return;
  boost::system::error_code ignored;
  s.shutdown(boost::asio::socket_base::shutdown_both, ignored);
  s.cancel(ignored);
  s.close(ignored);
}

// A connection turned away at once (a server at its limit): what of
// `answer` the socket takes without waiting, then its end.
inline void refuseConnection(boost::asio::ip::tcp::socket& s, std::string_view answer) {
  boost::system::error_code ignored;
  s.non_blocking(true, ignored);
  s.write_some(boost::asio::buffer(answer.data(), answer.size()), ignored);
  abortSocket(s);
}

}  // namespace ferrowyn
