// A completion condition for asio::async_write that offers the socket all
// that is left at each step. The default one hands over at most 64 KiB per
// system call, so a 256 KiB piece costs four calls (and four turns of the
// event loop) even when the socket could take it at once.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <limits>

namespace ferrowyn {

struct WholeWrites {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

}  // namespace ferrowyn
