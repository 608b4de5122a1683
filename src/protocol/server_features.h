// Extensions of the control channel that a tunnel server may announce in
// its welcome ("connected") as the list member "features". The client uses
// an extension only with a server that announced it; with one that
// announces nothing every message keeps its original form.
#pragma once

#include <string_view>


namespace ferrowyn {

inline constexpr std::string_view kHeaderListsFeature = "header_lists";
inline constexpr std::string_view kStreamedResponsesFeature = "streamed_responses";
inline constexpr std::string_view kFlowControlFeature = "flow_control";
inline constexpr std::string_view kStreamedRequestsFeature = "streamed_requests";
inline constexpr std::string_view kWsSubprotocolsFeature = "ws_subprotocols";

struct ServerFeatures {
  // A response header that the local service sent more than once goes out
  // as a list of texts, one per value in the order received, instead of one
  // text with the values joined by ", " (Set-Cookie cannot be joined).
  bool headerLists = false;
  // An answer of unknown length that is not rewritten (an event stream, a
  // long poll, a chunked download) goes out as it arrives: "response_start"
  // without "total_size", a "response_chunk" for each piece as soon as it
  // comes, "response_end" at its end. It is not held to the time limit of a
  // whole exchange while it flows. The server sends "request_cancel" with
  // the request's "id" when the visitor has gone; the client then stops
  // reading the answer and sends nothing more for it.
  bool streamedResponses = false;
  // Streams move under credit: each direction has a window set by its
  // receiver, and a sender waits for credit instead of filling the other
  // side's memory. Taken by naming it in "use_features"; the server then
  // marks each stream it opens under credit ("credit": true).
  bool flowControl = false;
  // A large request body, or one of unknown length, comes as
  // "request_start", the stream frames of a stream id of its own under
  // credit, and "request_end".
  // Taken (with flowControl) by naming it in "use_features".
  bool streamedRequests = false;
  // A pass-through negotiates its subprotocol end to end: the visitor's
  // offers (the "Sec-WebSocket-Protocol" of "ws_upgrade"'s "headers") go to
  // the local handshake in their order, and the local service's choice goes
  // back as "subprotocol" of "tcp_opened". A choice that was not offered
  // fails the pass-through, as a browser would refuse it.
  bool wsSubprotocols = false;

  bool operator==(const ServerFeatures&) const = default;
};

}  // namespace ferrowyn
