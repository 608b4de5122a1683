// For coroutines that check their own cancellation between steps.
#pragma once

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace ferrowyn {

// A cancelled coroutine (terminal cancellation through its slot) sees its
// pending operation end with operation_aborted, which as_tuple hands back
// like any failure. This makes it the exception again, so that the caller
// does not take a cancelled search, call or probe for a failed one.
inline void throwIfCancelled(const boost::asio::cancellation_state& state) {
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace ferrowyn
