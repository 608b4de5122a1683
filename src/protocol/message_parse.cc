// Parsing of control messages, both directions. The payload is parsed into a
// Boost.JSON tree held in a buffer that is reused on the thread (nothing is
// freed member by member), then the kind's members are read out of it. A
// large payload that the caller gives up keeps a request's body out of the
// tree: the body is decoded in the payload's own storage instead.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <array>
#include <cmath>
#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "protocol/int_conversion.h"
#include "protocol/message_names.h"
#include "protocol/messages.h"

namespace ferrowyn::msg {

namespace json = boost::json;

namespace {

// Anything nlohmann::json would not have taken either: a number beyond the
// double range (Boost.JSON keeps it as infinity). Walked without recursion,
// since nesting may be as deep as the payload is long.
bool allFinite(const json::value& root) {
  std::vector<const json::value*> todo{&root};
  while (!todo.empty()) {
    const json::value* v = todo.back();
    todo.pop_back();
    switch (v->kind()) {
      case json::kind::double_:
        if (!std::isfinite(v->get_double())) return false;
        break;
      case json::kind::array:
        for (const auto& e : v->get_array()) todo.push_back(&e);
        break;
      case json::kind::object:
        for (const auto& m : v->get_object()) todo.push_back(&m.value());
        break;
      default: break;
    }
  }
  return true;
}

// A byte order mark in front is skipped, as JSON parsers commonly do.
std::string_view withoutByteOrderMark(std::string_view payload) {
  if (payload.starts_with("\xEF\xBB\xBF")) payload.remove_prefix(3);
  return payload;
}

json::parse_options parseOptions() {
  json::parse_options options;
  options.max_depth = std::numeric_limits<std::size_t>::max();
  return options;
}

// `payload` parsed into `resource`, or null when it is not JSON or holds a
// number beyond the double range.
json::value parseTree(std::string_view payload, json::monotonic_resource& resource, bool& ok) {
  boost::system::error_code ec;
  json::value tree = json::parse(withoutByteOrderMark(payload), ec, &resource, parseOptions());
  ok = !ec && allFinite(tree);
  return tree;
}

// Where the text of a member lies in the payload.
struct Span {
  std::size_t offset = 0, length = 0;
};

// The events of Boost.JSON's parser made into a tree as json::parse makes it
// (the same value stack, the same limits), except for the text of the root
// object's member "body" when the payload holds it as it is (no escapes):
// the tree gets "" for it, and `body` tells where the text is. A repeated
// member counts by its last occurrence, as in the tree.
class TreeWithoutBody {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  TreeWithoutBody(std::string_view payload, unsigned char* temp, std::size_t tempSize)
      : stack(json::storage_ptr(), temp, tempSize), payload_(payload) {}

  json::value_stack stack;
  std::optional<Span> body;

  using error_code = boost::system::error_code;
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    value();
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t n, error_code&) {
    --depth_;
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) {
    value();
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t n, error_code&) {
    --depth_;
    stack.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t total, error_code&) {
    keyPart(s, total);
    stack.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t total, error_code&) {
    keyPart(s, total);
    if (depth_ == 1) {
      bodyNext_ = keyIsBody_ && total == kBody.size();
      if (bodyNext_) body.reset();
    }
    stack.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t total, error_code&) {
    if (!bodyHere() || !keptInPayload(s, total)) stack.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t total, error_code&) {
    if (bodyHere()) {
      bodyNext_ = false;
      if (keptInPayload(s, total)) {
        body = Span{static_cast<std::size_t>(runStart_ - payload_.data()), runLength_};
        stack.push_string({});
        return true;
      }
    }
    stack.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, error_code&) {
    value();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, error_code&) {
    value();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view, error_code&) {
    value();
    stack.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    value();
    stack.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    value();
    stack.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  static constexpr std::string_view kBody = "body";

  // A value that is not a text: whatever the member, it is not a body left
  // in the payload.
  void value() {
    if (depth_ == 1) bodyNext_ = false;
  }
  bool bodyHere() const { return depth_ == 1 && bodyNext_; }
  // A key of the root object arrives in parts when it has escapes.
  void keyPart(std::string_view s, std::size_t total) {
    if (depth_ != 1) return;
    if (total == s.size()) keyIsBody_ = true;
    keyIsBody_ = keyIsBody_ && total <= kBody.size() && kBody.substr(total - s.size(), s.size()) == s;
  }
  // Whether this part of the body's text continues its run of the payload's
  // bytes. A part that does not (an escape unescaped in the parser's own
  // buffer) sends the run so far to the tree, and the rest of the text
  // follows it there.
  bool keptInPayload(std::string_view s, std::size_t total) {
    if (total == s.size()) {
      runStart_ = s.data();
      runLength_ = 0;
      inPayload_ = true;
    }
    if (!inPayload_) return false;
    const std::less_equal<const char*> le;
    if (s.data() == runStart_ + runLength_ && le(payload_.data(), s.data()) &&
        le(s.data() + s.size(), payload_.data() + payload_.size())) {
      runLength_ += s.size();
      return true;
    }
    inPayload_ = false;
    stack.push_chars(json::string_view(runStart_, runLength_));
    return false;
  }

  std::string_view payload_;  // the whole payload, byte order mark included
  std::size_t depth_ = 0;     // of the containers open around the parser
  bool keyIsBody_ = false;    // the key being read is "body" so far
  bool bodyNext_ = false;     // the value being read is the root object's "body"
  const char* runStart_ = nullptr;
  std::size_t runLength_ = 0;
  bool inPayload_ = false;
};

// `payload` parsed into `resource` as parseTree does, with the body left
// out of the tree as TreeWithoutBody does.
json::value parseTreeWithoutBody(std::string_view payload, json::monotonic_resource& resource, bool& ok,
                                 std::optional<Span>& body) {
  const std::string_view text = withoutByteOrderMark(payload);
  std::array<unsigned char, BOOST_JSON_STACK_BUFFER_SIZE> temp;
  json::basic_parser<TreeWithoutBody> parser(parseOptions(), payload, temp.data(), temp.size());
  parser.handler().stack.reset(&resource);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  ok = !ec && used == text.size();
  if (!ok) return nullptr;
  json::value tree = parser.handler().stack.release();
  ok = allFinite(tree);
  body = parser.handler().body;
  return tree;
}

int64_t toInt(const json::value* v) {
  if (v == nullptr) return 0;
  switch (v->kind()) {
    // Every received number counts as a double, also one written without a
    // fraction: 2^53 + 1 reads as 2^53.
    case json::kind::double_: return intOfDouble(v->get_double());
    case json::kind::int64: return intOfDouble(static_cast<double>(v->get_int64()));
    case json::kind::uint64: return intOfDouble(static_cast<double>(v->get_uint64()));
    case json::kind::string: return intOfDecimal(v->get_string());
    default: return 0;
  }
}

// The members of one received object, read by the channel's conventions.
class Members {
 public:
  explicit Members(const json::object& o) : o_(o) {}

  const json::value* find(std::string_view name) const {
    const auto it = o_.find(name);
    return it == o_.end() ? nullptr : &it->value();
  }
  std::string text(std::string_view name) const {
    const json::value* v = find(name);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  }
  std::string_view textView(std::string_view name) const {
    const json::value* v = find(name);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
  }
  int64_t integer(std::string_view name) const { return toInt(find(name)); }
  // An integer only when the member is a number (0 otherwise).
  int64_t number(std::string_view name) const {
    const json::value* v = find(name);
    return v && v->is_number() ? toInt(v) : 0;
  }
  std::optional<uint64_t> unsignedNumber(std::string_view name) const {
    const json::value* v = find(name);
    if (!v || !v->is_number()) return std::nullopt;
    const int64_t n = toInt(v);
    return n < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(n));
  }

 private:
  const json::object& o_;
};

TextHeaders textHeaders(const json::value* v) {
  TextHeaders out;
  if (!v || !v->is_object()) return out;
  for (const auto& m : v->get_object())
    if (m.value().is_string()) out.emplace_back(std::string(m.key()), std::string(m.value().get_string()));
  // By name, as a table keeps them; parsing left each name once.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

ListHeaders listHeaders(const json::value* v) {
  ListHeaders out;
  if (!v || !v->is_object()) return out;
  for (const auto& m : v->get_object()) {
    if (!m.value().is_array()) continue;
    std::vector<std::string> texts;
    for (const auto& item : m.value().get_array())
      if (item.is_string()) texts.emplace_back(item.get_string());
    out.emplace_back(std::string(m.key()), std::move(texts));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

AnswerHeaders answerHeaders(const json::value* v) {
  AnswerHeaders out;
  if (!v || !v->is_object()) return out;
  for (const auto& m : v->get_object()) {
    AnswerHeader h{std::string(m.key()), {}, false};
    if (m.value().is_string()) {
      h.values.emplace_back(m.value().get_string());
    } else if (m.value().is_array()) {
      h.list = true;
      for (const auto& item : m.value().get_array())
        if (item.is_string()) h.values.emplace_back(item.get_string());
    } else {
      continue;
    }
    out.push_back(std::move(h));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

ServerFeatures featuresOf(const json::value* v) {
  ServerFeatures f;
  if (!v || !v->is_array()) return f;
  for (const auto& name : v->get_array()) {
    if (!name.is_string()) continue;
    if (name.get_string() == kHeaderListsFeature) f.headerLists = true;
    if (name.get_string() == kStreamedResponsesFeature) f.streamedResponses = true;
    if (name.get_string() == kFlowControlFeature) f.flowControl = true;
    if (name.get_string() == kStreamedRequestsFeature) f.streamedRequests = true;
    if (name.get_string() == kWsSubprotocolsFeature) f.wsSubprotocols = true;
  }
  return f;
}

// Decodes a base64 member into `out`; false (with what decodes in `out`)
// when it is not base64 throughout.
bool decodeMember(const Members& m, std::string_view name, std::string& out, std::string* why = nullptr) {
  const std::string_view text = m.textView(name);
  return text.empty() || base64Decode(text, out, why);
}

// A member that is true: a mark of an extension.
bool isTrue(const Members& m, std::string_view name) {
  const json::value* v = m.find(name);
  return v && v->is_bool() && v->get_bool();
}

// "credit", the same in both directions: by "stream_id" when it has one.
Credit credit(const Members& m) {
  Credit c;
  c.request = !m.find("stream_id");
  c.id = m.text(c.request ? "id" : "stream_id");
  c.bytes = m.unsignedNumber("bytes").value_or(0);
  c.window = m.unsignedNumber("window").value_or(0);
  return c;
}

Blocked blocked(const Members& m) {
  Blocked b;
  b.request = !m.find("stream_id");
  b.id = m.text(b.request ? "id" : "stream_id");
  return b;
}

// "ws_data", the same in both directions.
WsData wsData(const Members& m) {
  WsData d{m.text("stream_id"), m.number("msg_type"), {}, true};
  d.dataValid = decodeMember(m, "data", d.data);
  return d;
}

ServerMessage serverMessage(const Members& m) {
  const std::string_view type = m.textView("type");
  if (type == kTypeOf<Request>) {
    Request r{m.text("id"), m.text("method"), m.text("url"), m.text("routing_mode"), textHeaders(m.find("headers")), {}, {},
              isTrue(m, "credit")};
    if (!decodeMember(m, "body", r.body, &r.bodyError) && r.bodyError.empty()) r.bodyError = "illegal base64 data";
    return r;
  }
  if (type == kTypeOf<WsData>) return wsData(m);
  if (type == kTypeOf<Credit>) return credit(m);
  if (type == kTypeOf<Blocked>) return blocked(m);
  if (type == kTypeOf<RequestStart>) {
    std::optional<int64_t> total;
    if (m.find("total_size")) total = m.integer("total_size");
    return RequestStart{m.text("id"),        m.text("method"), m.text("url"), m.text("routing_mode"),
                        textHeaders(m.find("headers")), total,        m.text("stream_id")};
  }
  if (type == kTypeOf<RequestEnd>) return RequestEnd{m.text("id")};
  if (type == kTypeOf<Ping>) return Ping{};
  if (type == kTypeOf<ServerError>) return ServerError{m.text("message")};
  if (type == kTypeOf<Welcome>)
    return Welcome{m.text("public_url"), m.text("tunnel_code"), m.text("client_ip"), featuresOf(m.find("features"))};
  if (type == kTypeOf<SubdomainRegistered>)
    return SubdomainRegistered{m.text("subdomain"), m.text("subdomain_url"), m.integer("local_port")};
  if (type == kTypeOf<SubdomainError>) return SubdomainError{m.text("message")};
  if (type == kTypeOf<HttpPortRegistered>)
    return HttpPortRegistered{m.text("error"), m.text("http_url"), m.integer("local_port"), m.integer("public_port")};
  if (type == kTypeOf<TcpRegistered>) {
    const json::value* list = m.find("services");
    if (!list || !list->is_array()) return Ignored{std::string(type)};
    TcpRegistered r{m.text("subdomain_host"), {}};
    for (const auto& entry : list->get_array()) {
      if (!entry.is_object()) continue;
      const Members s(entry.get_object());
      r.services.push_back({s.text("name"), s.text("routing"), s.integer("local_port"), s.integer("public_port")});
    }
    return r;
  }
  if (type == kTypeOf<TcpOpen>) {
    TcpOpen o{m.text("stream_id"), m.integer("local_port"), isTrue(m, "credit")};
    if (o.streamID.empty() || o.localPort == 0) return Ignored{std::string(type)};
    return o;
  }
  if (type == kTypeOf<TcpClose>) return TcpClose{m.text("stream_id")};
  if (type == kTypeOf<RequestCancel>) return RequestCancel{m.text("id")};
  if (type == kTypeOf<WsUpgrade>) {
    WsUpgrade u{m.text("stream_id"), m.text("url"), m.text("host"), m.text("method"), textHeaders(m.find("headers")),
                isTrue(m, "credit"), listHeaders(m.find("headers"))};
    if (u.streamID.empty()) return Ignored{std::string(type)};
    return u;
  }
  return Ignored{std::string(type)};
}

ClientMessage clientMessage(const Members& m) {
  const std::string_view type = m.textView("type");
  if (type == kTypeOf<ResponseChunk>) {
    ResponseChunk c{m.text("id"), m.unsignedNumber("offset"), {}, true};
    c.chunkValid = decodeMember(m, "chunk_b64", c.chunk);
    return c;
  }
  if (type == kTypeOf<WsData>) return wsData(m);
  if (type == kTypeOf<Credit>) return credit(m);
  if (type == kTypeOf<Blocked>) return blocked(m);
  if (type == kTypeOf<Response>) {
    Response r{m.text("id"), m.integer("status_code"), answerHeaders(m.find("headers")), {}, true};
    r.bodyValid = decodeMember(m, "body", r.body);
    return r;
  }
  if (type == kTypeOf<ResponseStart>) {
    // An answer of unknown length has no "total_size" at all.
    std::optional<int64_t> total;
    if (m.find("total_size")) total = m.integer("total_size");
    return ResponseStart{m.text("id"), m.integer("status_code"), answerHeaders(m.find("headers")), total};
  }
  if (type == kTypeOf<ResponseEnd>) return ResponseEnd{m.text("id")};
  if (type == kTypeOf<TcpOpened>) return TcpOpened{m.text("stream_id"), m.text("subprotocol")};
  if (type == kTypeOf<TcpClose>) return TcpClose{m.text("stream_id")};
  if (type == kTypeOf<Pong>) return Pong{};
  if (type == kTypeOf<Ping>) return ClientPing{};
  if (type == kTypeOf<ClientInfo>) return ClientInfo{m.text("local_host"), m.integer("local_port")};
  if (type == kTypeOf<SubdomainRegister>) {
    const json::value* d = m.find("tcp_default");
    return SubdomainRegister{m.text("subdomain"), m.integer("local_port"), d && d->is_bool() && d->get_bool()};
  }
  if (type == kTypeOf<TcpRegister>) {
    TcpRegister r;
    if (const json::value* list = m.find("services"); list && list->is_array())
      for (const auto& entry : list->get_array()) {
        if (!entry.is_object()) continue;
        const Members s(entry.get_object());
        r.services.push_back({s.text("name"), s.integer("local_port")});
      }
    return r;
  }
  if (type == kTypeOf<HttpPortRegister>) return HttpPortRegister{m.integer("local_port")};
  if (type == kTypeOf<UseFeatures>) {
    UseFeatures u;
    if (const json::value* list = m.find("features"); list && list->is_array())
      for (const auto& name : list->get_array())
        if (name.is_string()) u.features.emplace_back(name.get_string());
    return u;
  }
  if (type == kTypeOf<P2pInfo>) {
    P2pInfo p{m.text("mode"), std::nullopt};
    if (const json::value* list = m.find("urls"); list && list->is_array()) {
      p.urls.emplace();
      for (const auto& entry : list->get_array()) {
        if (!entry.is_object()) continue;
        const Members u(entry.get_object());
        p.urls->push_back({u.text("url"), u.text("type")});
      }
    }
    return p;
  }
  return Ignored{std::string(type)};
}

// The tree's memory: a buffer per thread that grows to the largest message
// and is reused, so that a message costs no allocation once it has been seen.
// `parse` makes the tree (parseTree, or one like it).
template <typename Parse, typename Read>
auto parseWith(std::string_view payload, Parse parse, Read read)
    -> std::optional<decltype(read(std::declval<Members&>()))> {
  thread_local std::unique_ptr<unsigned char[]> buffer;
  thread_local std::size_t bufferSize = 0;
  // A tree takes a few times the payload; beyond 1 MiB the buffer is not kept.
  const std::size_t want = std::max<std::size_t>(4096, payload.size() * 2);
  if (want > bufferSize && want <= (1u << 20)) {
    buffer = std::make_unique<unsigned char[]>(want);
    bufferSize = want;
  }
  json::monotonic_resource resource(buffer.get(), bufferSize);
  bool ok = false;
  // Constructed in place, so that the tree keeps its memory resource (an
  // assignment would copy it onto the heap).
  const json::value tree = parse(payload, resource, ok);
  if (!ok) return std::nullopt;
  if (tree.is_null()) {  // counts as an object without members
    const json::object none(&resource);
    return read(Members(none));
  }
  if (!tree.is_object()) return std::nullopt;
  return read(Members(tree.get_object()));
}

}  // namespace

std::optional<ServerMessage> parseServerMessage(std::string_view payload) {
  return parseWith(payload, parseTree, [](const Members& m) { return serverMessage(m); });
}

std::optional<ServerMessage> parseOwnedServerMessage(std::string&& payload, std::size_t inPlaceFrom) {
  if (payload.size() < inPlaceFrom) return parseServerMessage(payload);
  std::optional<Span> body;
  auto parse = [&body](std::string_view p, json::monotonic_resource& resource, bool& ok) {
    return parseTreeWithoutBody(p, resource, ok, body);
  };
  std::optional<ServerMessage> m = parseWith(payload, parse, [](const Members& mm) { return serverMessage(mm); });
  // Only a request reads "body"; for the other kinds the tree's "" changes
  // nothing.
  Request* request = m && body ? std::get_if<Request>(&*m) : nullptr;
  // The tree's "" read as an empty body, which an empty text is.
  if (!request || body->length == 0) return m;
  // The text is still in the payload, and is decoded there as decodeMember
  // would decode it.
  if (!base64DecodeInPlace(payload, body->offset, body->length, &request->bodyError) && request->bodyError.empty())
    request->bodyError = "illegal base64 data";
  request->body = std::move(payload);
  return m;
}

std::optional<ClientMessage> parseClientMessage(std::string_view payload) {
  return parseWith(payload, parseTree, [](const Members& m) { return clientMessage(m); });
}

}  // namespace ferrowyn::msg
