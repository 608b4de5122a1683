// The client's parser against the plain JSON parser it replaced: every
// payload gets the same decision (dropped, or a message of the same kind)
// and every member reads as the old reader read it from the JSON table
// (texts: "" when absent or not a text; integers: toInt). A payload parsed
// with its request body left in place gives the same message.
#include <string>
#include <vector>

#include "base/base64.h"
#include "fuzz_check.h"
#include "protocol/messages.h"
#include "support/json_message.h"

namespace ferrowyn::fuzz {
namespace {

std::string decoded(const Message& m, std::string_view member) {
  std::string out;
  base64Decode(textView(m, member), out);
  return out;
}

bool isTrue(const Message& m, const char* name) {
  const Message* v = findMember(m, name);
  return v && v->is_boolean() && v->get<bool>();
}

// The text members of a table, by name, as the old forwarding read them.
msg::TextHeaders textHeaders(const Message* h) {
  msg::TextHeaders out;
  if (!h || !h->is_object()) return out;
  for (const auto& [name, value] : h->items())
    if (value.is_string()) out.emplace_back(name, value.get<std::string>());
  return out;
}

// The members of a table that are lists, with their texts.
msg::ListHeaders listHeaders(const Message* h) {
  msg::ListHeaders out;
  if (!h || !h->is_object()) return out;
  for (const auto& [name, value] : h->items()) {
    if (!value.is_array()) continue;
    std::vector<std::string> texts;
    for (const auto& item : value)
      if (item.is_string()) texts.push_back(item.get<std::string>());
    out.emplace_back(name, std::move(texts));
  }
  return out;
}

void compareServer(const msg::ServerMessage& parsed, const Message& ref) {
  const std::string type = textMember(ref, "type");
  require(msg::typeOf(parsed) == type, "the same kind");
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::Ignored>) {
          // Ignored kinds, and streams without an id or port.
          if (type == "tcp_open")
            require(textMember(ref, "stream_id").empty() || toInt(ref, "local_port") == 0, "tcp_open ignored alike");
          else if (type == "ws_upgrade")
            require(textMember(ref, "stream_id").empty(), "ws_upgrade ignored alike");
          else if (type == "tcp_registered") {
            const Message* s = findMember(ref, "services");
            require(!s || !s->is_array(), "tcp_registered ignored alike");
          } else
            for (const char* handled : {"ping", "error", "connected", "subdomain_registered", "subdomain_error",
                                        "http_port_registered", "tcp_close", "request", "request_cancel", "ws_data"})
              require(type != handled, "a handled kind is not ignored");
        }
        if constexpr (std::is_same_v<T, msg::ServerError> || std::is_same_v<T, msg::SubdomainError>)
          require(m.message == textMember(ref, "message"), "message");
        if constexpr (std::is_same_v<T, msg::Welcome>) {
          require(m.publicURL == textMember(ref, "public_url") && m.tunnelCode == textMember(ref, "tunnel_code") &&
                      m.clientIP == textMember(ref, "client_ip"),
                  "welcome members");
          ServerFeatures f;
          if (const Message* list = findMember(ref, "features"); list && list->is_array())
            for (const auto& n : *list) {
              if (n == "header_lists") f.headerLists = true;
              if (n == "streamed_responses") f.streamedResponses = true;
              if (n == "flow_control") f.flowControl = true;
              if (n == "streamed_requests") f.streamedRequests = true;
              if (n == "ws_subprotocols") f.wsSubprotocols = true;
            }
          require(m.features == f, "features");
        }
        if constexpr (std::is_same_v<T, msg::SubdomainRegistered>)
          require(m.localPort == toInt(ref, "local_port") && m.subdomainURL == textMember(ref, "subdomain_url"),
                  "subdomain_registered members");
        if constexpr (std::is_same_v<T, msg::HttpPortRegistered>)
          require(m.error == textMember(ref, "error") && m.httpURL == textMember(ref, "http_url") &&
                      m.localPort == toInt(ref, "local_port") && m.publicPort == toInt(ref, "public_port"),
                  "http_port_registered members");
        if constexpr (std::is_same_v<T, msg::TcpRegistered>) {
          require(m.subdomainHost == textMember(ref, "subdomain_host"), "subdomain_host");
          size_t i = 0;
          for (const Message& s : *findMember(ref, "services")) {
            if (!s.is_object()) continue;
            require(i < m.services.size(), "every service entry");
            const auto& e = m.services[i++];
            require(e.name == textMember(s, "name") && e.routing == textMember(s, "routing") &&
                        e.localPort == toInt(s, "local_port") && e.publicPort == toInt(s, "public_port"),
                    "service entry members");
          }
          require(i == m.services.size(), "no other service entries");
        }
        if constexpr (std::is_same_v<T, msg::TcpOpen>)
          require(m.streamID == textMember(ref, "stream_id") && m.localPort == toInt(ref, "local_port") &&
                      m.credit == isTrue(ref, "credit"),
                  "tcp_open members");
        if constexpr (std::is_same_v<T, msg::Credit> || std::is_same_v<T, msg::Blocked>) {
          const bool request = !findMember(ref, "stream_id");
          require(m.request == request && m.id == textMember(ref, request ? "id" : "stream_id"), "credit's stream");
        }
        if constexpr (std::is_same_v<T, msg::RequestStart>)
          require(m.id == textMember(ref, "id") && m.method == textMember(ref, "method") &&
                      m.url == textMember(ref, "url") && m.headers == textHeaders(findMember(ref, "headers")) &&
                      m.streamID == textMember(ref, "stream_id") &&
                      m.totalSize.has_value() == (findMember(ref, "total_size") != nullptr),
                  "request_start members");
        if constexpr (std::is_same_v<T, msg::TcpClose>) require(m.streamID == textMember(ref, "stream_id"), "tcp_close");
        if constexpr (std::is_same_v<T, msg::RequestCancel>) require(m.id == textMember(ref, "id"), "request_cancel");
        if constexpr (std::is_same_v<T, msg::Request>) {
          require(m.id == textMember(ref, "id") && m.method == textMember(ref, "method") &&
                      m.url == textMember(ref, "url") && m.routingMode == textMember(ref, "routing_mode"),
                  "request members");
          require(m.headers == textHeaders(findMember(ref, "headers")), "request headers");
          std::string body;
          const bool ok = base64Decode(textView(ref, "body"), body);
          require(ok == m.bodyError.empty(), "the body's verdict");
          if (ok) require(m.body == body, "the body");
        }
        if constexpr (std::is_same_v<T, msg::WsUpgrade>)
          require(m.streamID == textMember(ref, "stream_id") && m.url == textMember(ref, "url") &&
                      m.host == textMember(ref, "host") && m.headers == textHeaders(findMember(ref, "headers")) &&
                      m.headerLists == listHeaders(findMember(ref, "headers")),
                  "ws_upgrade members");
        if constexpr (std::is_same_v<T, msg::WsData>) {
          const Message* kind = findMember(ref, "msg_type");
          require(m.streamID == textMember(ref, "stream_id") &&
                      m.msgType == (kind && kind->is_number() ? toInt(kind) : 0) && m.data == decoded(ref, "data"),
                  "ws_data members");
        }
      },
      parsed);
}

}  // namespace
}  // namespace ferrowyn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrowyn;
  using namespace ferrowyn::fuzz;
  const std::string_view in = asText(data, size);
  const auto server = msg::parseServerMessage(in);
  const auto client = msg::parseClientMessage(in);
  // A payload given up by its owner, its body decoded in place, alike.
  require(msg::parseOwnedServerMessage(std::string(in), 0) == server, "a given-up payload parses alike");
  // A NUL byte is never valid JSON, but the old reader took it for the end
  // of the input and accepted an object before it: data after the object,
  // which the channel drops.
  if (in.find('\0') != std::string_view::npos) {
    require(!server && !client, "a payload with a NUL byte is dropped");
    return 0;
  }
  const std::optional<Message> ref = decodeMessageByParser(in);
  require(server.has_value() == ref.has_value(), "the same decision as the JSON parser (server messages)");
  require(client.has_value() == ref.has_value(), "the same decision as the JSON parser (client messages)");
  if (!ref) return 0;
  compareServer(*server, *ref);
  const std::string type = textMember(*ref, "type");
  if (!std::holds_alternative<msg::Ignored>(*client)) require(msg::typeOf(*client) == type, "the same kind (client)");
  return 0;
}
