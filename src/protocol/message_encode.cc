// Encoding of control messages, both directions: each encoder writes its
// members straight into the message text, in the order given above (their
// names' byte order).
#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "protocol/message_names.h"
#include "protocol/messages.h"

namespace ferrowyn::msg {

namespace {

bool isPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// "<", ">" and "&" as \u escapes in already escaped JSON text (outside texts
// JSON never holds them).
void appendAngleEscaped(std::string& out, std::string_view raw) {
  for (const char c : raw) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
}

// A JSON text with its quotes. Text outside ASCII goes through nlohmann's
// writer, which replaces bytes that are not UTF-8 with U+FFFD (a rare case:
// status texts and header values are ASCII).
void appendText(std::string& out, std::string_view v) {
  const auto special = std::find_if(v.begin(), v.end(), [](char c) { return !isPlain(static_cast<unsigned char>(c)); });
  if (special == v.end()) {
    out += '"';
    out += v;
    out += '"';
    return;
  }
  if (std::any_of(special, v.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    appendAngleEscaped(out, nlohmann::json(std::string(v)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  out += '"';
  for (const char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Writes one message: members in the order the encoder names them.
class Writer {
 public:
  explicit Writer(size_t reserve = 96) {
    out_.reserve(reserve);
    out_ += '{';
  }

  Writer& text(std::string_view name, std::string_view v) {
    key(name);
    appendText(out_, v);
    return *this;
  }
  template <typename Int>
  Writer& integer(std::string_view name, Int v) {
    key(name);
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    return *this;
  }
  Writer& boolean(std::string_view name, bool v) {
    key(name);
    out_ += v ? "true" : "false";
    return *this;
  }
  Writer& null(std::string_view name) {
    key(name);
    out_ += "null";
    return *this;
  }
  // Standard base64 characters need no escape: they are written as they come.
  Writer& base64(std::string_view name, std::string_view bytes) {
    key(name);
    out_ += '"';
    base64Append(out_, bytes);
    out_ += '"';
    return *this;
  }
  Writer& type(std::string_view v) { return text("type", v); }

  // A nested object or list: `open` and `close` around its members.
  // A member that is an object or a list; its name may be empty ("" is a
  // name like any other). itemObject opens an object inside a list.
  Writer& openObject(std::string_view name) { return open(name, '{'); }
  Writer& openList(std::string_view name) { return open(name, '['); }
  Writer& itemObject() {
    comma();
    return bracket('{');
  }
  Writer& close(char bracket) {
    out_ += bracket;
    first_ = false;
    return *this;
  }
  Writer& textItem(std::string_view v) {
    comma();
    appendText(out_, v);
    return *this;
  }

  std::string done() {
    out_ += "}\n";
    return std::move(out_);
  }
  std::string& out() { return out_; }

 private:
  void comma() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  void key(std::string_view name) {
    comma();
    appendText(out_, name);
    out_ += ':';
  }
  Writer& open(std::string_view name, char b) {
    key(name);
    return bracket(b);
  }
  Writer& bracket(char b) {
    out_ += b;
    first_ = true;
    return *this;
  }

  std::string out_;
  bool first_ = true;
};

// Entries of a table in its names' byte order, a repeated name once with its
// last value, as a table holds them.
template <typename Entry, typename NameOf>
std::vector<const Entry*> tableOrder(const std::vector<Entry>& entries, NameOf nameOf) {
  std::vector<const Entry*> order;
  order.reserve(entries.size());
  for (const Entry& e : entries) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [&](const Entry* a, const Entry* b) { return nameOf(*a) < nameOf(*b); });
  // Of equal names the last one stays.
  std::vector<const Entry*> unique;
  unique.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i)
    if (i + 1 == order.size() || nameOf(*order[i]) != nameOf(*order[i + 1])) unique.push_back(order[i]);
  return unique;
}

void writeTextHeaders(Writer& w, const TextHeaders& headers) {
  w.openObject("headers");
  for (const auto* h : tableOrder(headers, [](const auto& e) -> const std::string& { return e.first; }))
    w.text(h->first, h->second);
  w.close('}');
}

// Texts and lists in one object, in their names' byte order; a name that
// is in both goes once, as its list.
void writeTextAndListHeaders(Writer& w, const TextHeaders& texts, const ListHeaders& lists) {
  const auto t = tableOrder(texts, [](const auto& e) -> const std::string& { return e.first; });
  const auto l = tableOrder(lists, [](const auto& e) -> const std::string& { return e.first; });
  w.openObject("headers");
  size_t i = 0, j = 0;
  while (i < t.size() || j < l.size()) {
    if (j == l.size() || (i < t.size() && t[i]->first < l[j]->first)) {
      w.text(t[i]->first, t[i]->second);
      ++i;
      continue;
    }
    if (i < t.size() && t[i]->first == l[j]->first) ++i;
    w.openList(l[j]->first);
    for (const auto& v : l[j]->second) w.textItem(v);
    w.close(']');
    ++j;
  }
  w.close('}');
}

void writeAnswerHeaders(Writer& w, const AnswerHeaders& headers) {
  w.openObject("headers");
  for (const auto* h : tableOrder(headers, [](const AnswerHeader& e) -> const std::string& { return e.name; })) {
    if (h->list) {
      w.openList(h->name);
      for (const auto& v : h->values) w.textItem(v);
      w.close(']');
    } else {
      w.text(h->name, h->values.empty() ? std::string_view() : std::string_view(h->values.front()));
    }
  }
  w.close('}');
}

std::string typeOnly(std::string_view type) { return Writer().type(type).done(); }

std::string streamMessage(std::string_view type, std::string_view streamID) {
  return Writer().text("stream_id", streamID).type(type).done();
}

// A piece of an answer's body.
std::string chunkMessage(std::string_view type, std::string_view id, uint64_t offset, std::string_view chunk) {
  return Writer(96 + id.size() + base64EncodedSize(chunk.size()))
      .base64("chunk_b64", chunk)
      .text("id", id)
      .integer("offset", offset)
      .type(type)
      .done();
}

}  // namespace

// ---- server to client ----

std::string encode(const Ping&) { return typeOnly(kTypeOf<Ping>); }
std::string encode(const ServerError& m) { return Writer().text("message", m.message).type(kTypeOf<ServerError>).done(); }
std::string encode(const Welcome& m) {
  Writer w;
  w.text("client_ip", m.clientIP).openList("features");
  if (m.features.headerLists) w.textItem(kHeaderListsFeature);
  if (m.features.streamedResponses) w.textItem(kStreamedResponsesFeature);
  if (m.features.flowControl) w.textItem(kFlowControlFeature);
  if (m.features.streamedRequests) w.textItem(kStreamedRequestsFeature);
  if (m.features.wsSubprotocols) w.textItem(kWsSubprotocolsFeature);
  w.close(']').text("public_url", m.publicURL).text("tunnel_code", m.tunnelCode).type(kTypeOf<Welcome>);
  return w.done();
}
std::string encode(const SubdomainRegistered& m) {
  return Writer()
      .integer("local_port", m.localPort)
      .text("subdomain", m.subdomain)
      .text("subdomain_url", m.subdomainURL)
      .type(kTypeOf<SubdomainRegistered>)
      .done();
}
std::string encode(const SubdomainError& m) {
  return Writer().text("message", m.message).type(kTypeOf<SubdomainError>).done();
}
// A refusal carries "error" and no address; members without a value are left out.
std::string encode(const HttpPortRegistered& m) {
  Writer w;
  if (!m.error.empty()) w.text("error", m.error);
  if (!m.httpURL.empty()) w.text("http_url", m.httpURL);
  w.integer("local_port", m.localPort);
  if (m.publicPort != 0) w.integer("public_port", m.publicPort);
  return w.type(kTypeOf<HttpPortRegistered>).done();
}
std::string encode(const TcpRegistered& m) {
  Writer w;
  w.openList("services");
  for (const auto& s : m.services) {
    w.itemObject().integer("local_port", s.localPort).text("name", s.name).integer("public_port", s.publicPort);
    if (!s.routing.empty()) w.text("routing", s.routing);
    w.close('}');
  }
  w.close(']');
  if (!m.subdomainHost.empty()) w.text("subdomain_host", m.subdomainHost);
  return w.type(kTypeOf<TcpRegistered>).done();
}
std::string encode(const TcpOpen& m) {
  Writer w;
  if (m.credit) w.boolean("credit", true);
  return w.integer("local_port", m.localPort).text("stream_id", m.streamID).type(kTypeOf<TcpOpen>).done();
}
std::string encode(const TcpClose& m) { return streamMessage(kTypeOf<TcpClose>, m.streamID); }
std::string encode(const Request& m) {
  Writer w(256 + base64EncodedSize(m.body.size()));
  if (!m.body.empty()) w.base64("body", m.body);
  if (m.credit) w.boolean("credit", true);
  writeTextHeaders(w, m.headers);
  return w.text("id", m.id)
      .text("method", m.method)
      .text("routing_mode", m.routingMode)
      .type(kTypeOf<Request>)
      .text("url", m.url)
      .done();
}
std::string encode(const RequestStart& m) {
  Writer w(256);
  writeTextHeaders(w, m.headers);
  w.text("id", m.id).text("method", m.method).text("routing_mode", m.routingMode).text("stream_id", m.streamID);
  if (m.totalSize) w.integer("total_size", *m.totalSize);
  return w.type(kTypeOf<RequestStart>).text("url", m.url).done();
}
std::string encode(const RequestEnd& m) { return Writer().text("id", m.id).type(kTypeOf<RequestEnd>).done(); }
std::string encode(const Credit& m) {
  Writer w;
  w.integer("bytes", m.bytes);
  if (m.request) w.text("id", m.id);
  if (!m.request) w.text("stream_id", m.id);
  return w.type(kTypeOf<Credit>).integer("window", m.window).done();
}
std::string encode(const Blocked& m) {
  Writer w;
  if (m.request) w.text("id", m.id);
  if (!m.request) w.text("stream_id", m.id);
  return w.type(kTypeOf<Blocked>).done();
}
std::string encode(const RequestCancel& m) { return Writer().text("id", m.id).type(kTypeOf<RequestCancel>).done(); }
std::string encode(const WsUpgrade& m) {
  Writer w(256);
  if (m.credit) w.boolean("credit", true);
  writeTextAndListHeaders(w, m.headers, m.headerLists);
  return w.text("host", m.host)
      .text("method", m.method)
      .text("stream_id", m.streamID)
      .type(kTypeOf<WsUpgrade>)
      .text("url", m.url)
      .done();
}
std::string encode(const WsData& m) { return encodeWsData(m.streamID, m.msgType, m.data); }

// ---- client to server ----

std::string encode(const Pong&) { return typeOnly(kTypeOf<Pong>); }
std::string encode(const ClientPing&) { return typeOnly(kTypeOf<ClientPing>); }
std::string encode(const ClientInfo& m) {
  return Writer().text("local_host", m.localHost).integer("local_port", m.localPort).type(kTypeOf<ClientInfo>).done();
}
std::string encode(const SubdomainRegister& m) {
  return Writer()
      .integer("local_port", m.localPort)
      .text("subdomain", m.subdomain)
      .boolean("tcp_default", m.tcpDefault)
      .type(kTypeOf<SubdomainRegister>)
      .done();
}
std::string encode(const TcpRegister& m) {
  Writer w;
  w.openList("services");
  for (const auto& s : m.services) w.itemObject().integer("local_port", s.localPort).text("name", s.name).close('}');
  return w.close(']').type(kTypeOf<TcpRegister>).done();
}
std::string encode(const HttpPortRegister& m) {
  return Writer().integer("local_port", m.localPort).type(kTypeOf<HttpPortRegister>).done();
}
std::string encode(const Response& m) { return encodeResponse(m, m.body); }
std::string encodeResponse(const Response& head, std::string_view body) {
  Writer w(256 + base64EncodedSize(body.size()));
  if (!body.empty()) w.base64("body", body);
  writeAnswerHeaders(w, head.headers);
  return w.text("id", head.id).integer("status_code", head.statusCode).type(kTypeOf<Response>).done();
}
std::string encode(const ResponseStart& m) {
  Writer w(256);
  writeAnswerHeaders(w, m.headers);
  w.text("id", m.id).integer("status_code", m.statusCode);
  if (m.totalSize) w.integer("total_size", *m.totalSize);
  return w.type(kTypeOf<ResponseStart>).done();
}
std::string encode(const ResponseChunk& m) { return encodeResponseChunk(m.id, m.offset.value_or(0), m.chunk); }
std::string encodeResponseChunk(std::string_view id, uint64_t offset, std::string_view chunk) {
  return chunkMessage(kTypeOf<ResponseChunk>, id, offset, chunk);
}
std::string encode(const ResponseEnd& m) { return Writer().text("id", m.id).type(kTypeOf<ResponseEnd>).done(); }
std::string encode(const TcpOpened& m) {
  if (m.subprotocol.empty()) return streamMessage(kTypeOf<TcpOpened>, m.streamID);
  return Writer().text("stream_id", m.streamID).text("subprotocol", m.subprotocol).type(kTypeOf<TcpOpened>).done();
}
std::string encode(const P2pInfo& m) {
  Writer w;
  w.text("mode", m.mode).type(kTypeOf<P2pInfo>);
  if (!m.urls) return w.null("urls").done();
  w.openList("urls");
  // "url" before "type": the order the server reads them in.
  for (const auto& u : *m.urls) w.itemObject().text("url", u.url).text("type", u.type).close('}');
  return w.close(']').done();
}

std::string encode(const UseFeatures& m) {
  Writer w;
  w.openList("features");
  for (const auto& f : m.features) w.textItem(f);
  return w.close(']').type(kTypeOf<UseFeatures>).done();
}

std::string encodeWsData(std::string_view streamID, int64_t msgType, std::string_view data) {
  return Writer(96 + streamID.size() + base64EncodedSize(data.size()))
      .base64("data", data)
      .integer("msg_type", msgType)
      .text("stream_id", streamID)
      .type(kTypeOf<WsData>)
      .done();
}

std::string errorBody(std::string_view text) {
  std::string body = Writer().text("error", text).done();
  body.pop_back();  // the object alone, without the line feed
  return body;
}

// ---- the type of a parsed message ----

namespace {

template <typename Variant>
std::string_view typeOfAny(const Variant& v) {
  return std::visit(
      [](const auto& m) -> std::string_view {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Ignored>)
          return m.type;
        else
          return kTypeOf<T>;
      },
      v);
}

}  // namespace

std::string_view typeOf(const ServerMessage& m) { return typeOfAny(m); }
std::string_view typeOf(const ClientMessage& m) { return typeOfAny(m); }

}  // namespace ferrowyn::msg
