// Which JSON parser should read the control messages. Each candidate reads a
// message the way a handler does: parse, check that it is an object, read
// "type", then the members that type's handler needs (texts as views,
// integers, every header), and a body's base64 as it stands (not decoded).
//
//   nlohmann    decodeMessage (every number a double, the long-base64
//               shortcut) and its member helpers, the way the client read
//               messages before they became types (tests/support)
//   nlohmann_whole  the same without the shortcut (decodeMessageByParser)
//   boost_dom   Boost.JSON into a value, one parser and one 64 KiB buffer for
//               a monotonic arena kept across messages (larger messages take
//               heap blocks beyond it, freed after the message)
//   boost_sax   Boost.JSON's basic_parser with a handler that keeps only
//               those members
//   simdjson    simdjson On-Demand, where libsimdjson-dev is installed; the
//               message buffer carries SIMDJSON_PADDING spare bytes
//   client_typed  msg::parseServerMessage: Boost.JSON into a tree, then the
//               kind's struct with its own copies and the base64 decoded
//
//   ferrowyn_json_parse_bench [benchmark flags]
//   ferrowyn_json_parse_bench --accepted
//
// --accepted prints what each parser makes of edge cases and invalid input
// instead of timing anything.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>  // compiled once, in ferrowyn_protocol
#include <boost/json/basic_parser_impl.hpp>  // the SAX parser for a handler of our own
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.h"
#include "support/json_message.h"

#ifdef FERROWYN_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace json = boost::json;

namespace {

// What a handler reads out of one message. The views stay valid until the
// reader reads its next message.
struct Handled {
  std::string_view type, streamID, id, method, url, routingMode, body;
  int64_t localPort = 0, msgType = 0;
  size_t headers = 0, headerBytes = 0;  // header values seen, bytes of names and values

  size_t checksum() const {
    return type.size() + streamID.size() + id.size() + method.size() + url.size() + routingMode.size() +
           body.size() + static_cast<size_t>(localPort + msgType) + headers + headerBytes;
  }
};

// A number as a handler's integer, the way toInt takes numbers: truncated
// toward zero, clamped to the 64-bit range, NaN as 0. (Texts with digits,
// which toInt also reads, are not read as integers here.)
int64_t truncated(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}
int64_t clamped(uint64_t u) { return u > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(u); }

// ---- the messages, written as the dev server writes them ----

std::string uuid(unsigned n) {
  char s[40];
  std::snprintf(s, sizeof s, "6f1c2d3e-4b5a-4c6d-8e9f-%012u", n);
  return s;
}

std::string bytes(size_t n) {
  std::string b(n, '\0');
  uint32_t x = 0x9E3779B9u;
  for (auto& c : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return b;
}

ferrowyn::Message requestMessage() {
  ferrowyn::Message headers = {
      {"Host", "k3v9x2qa.ferrowyn.net"},
      {"User-Agent",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"},
      {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Connection", "keep-alive"},
      {"Cookie", {"session=4f9a1c7e2b8d4e6f9a0b1c2d3e4f5a6b; theme=dark", "_ga=GA1.1.123456789.1700000000"}},
      {"Referer", "https://k3v9x2qa.ferrowyn.net/api/items?page=1"},
      {"Upgrade-Insecure-Requests", "1"},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"X-Forwarded-For", "203.0.113.7"},
  };
  return {{"type", "request"},   {"id", uuid(7)},      {"method", "GET"},
          {"url", "/api/items?page=2"}, {"headers", headers}, {"routing_mode", "subdomain"}};
}

struct Sample {
  const char* name;
  std::string payload;
};

std::vector<Sample> samples() {
  using ferrowyn::encodeJSON, ferrowyn::encodeJSONWithBase64Of;
  const ferrowyn::Message wsData = {{"type", "ws_data"}, {"stream_id", uuid(3)}, {"msg_type", 2}};
  const ferrowyn::Message post = [] {
    ferrowyn::Message m = requestMessage();
    m["method"] = "POST";
    return m;
  }();
  return {
      {"ping", encodeJSON(ferrowyn::Message{{"type", "ping"}})},
      {"tcp_open", encodeJSON(ferrowyn::Message{{"type", "tcp_open"}, {"stream_id", uuid(1)}, {"local_port", 8080}})},
      {"ws_data_4KiB", encodeJSONWithBase64Of(wsData, "data", bytes(4096))},
      {"request", encodeJSON(requestMessage())},
      {"request_1KiB", encodeJSONWithBase64Of(post, "body", bytes(1024))},
      {"request_1MiB", encodeJSONWithBase64Of(post, "body", bytes(1 << 20))},
  };
}

// ---- nlohmann::json, as the client reads messages today ----

template <bool kWhole>
class NlohmannReader {
 public:
  std::optional<Handled> read(std::string_view payload) {
    using namespace ferrowyn;
    msg_ = kWhole ? decodeMessageByParser(payload) : decodeMessage(payload);
    if (!msg_) return std::nullopt;
    const Message& m = *msg_;
    Handled h;
    h.type = textView(m, "type");
    if (h.type == "tcp_open") {
      h.streamID = textView(m, "stream_id");
      h.localPort = toInt(m, "local_port");
    } else if (h.type == "ws_data") {
      h.streamID = textView(m, "stream_id");
      h.msgType = toInt(m, "msg_type");
      h.body = textView(m, "data");
    } else if (h.type == "request") {
      h.id = textView(m, "id");
      h.method = textView(m, "method");
      h.url = textView(m, "url");
      h.routingMode = textView(m, "routing_mode");
      if (const Message* headers = findMember(m, "headers"); headers && headers->is_object())
        for (const auto& [name, value] : headers->items()) {
          auto add = [&](const Message& v) {
            if (!v.is_string()) return;
            ++h.headers;
            h.headerBytes += name.size() + v.get_ref<const std::string&>().size();
          };
          if (value.is_array())
            for (const Message& v : value) add(v);
          else
            add(value);
        }
      h.body = textView(m, "body");
    }
    return h;
  }

 private:
  std::optional<ferrowyn::Message> msg_;
};

using Nlohmann = NlohmannReader<false>;
using NlohmannWhole = NlohmannReader<true>;

// ---- Boost.JSON into a value ----

class BoostDom {
 public:
  BoostDom() : arena_(64 * 1024), parser_(json::storage_ptr(), {}, temp_, sizeof temp_) {}

  std::optional<Handled> read(std::string_view payload) {
    // Nothing may point into the arena when it starts again. A new resource
    // on the same buffer rather than release(): in Boost 1.81 release() keeps
    // the doubled size for its next heap block, so messages larger than the
    // buffer would ask for ever larger blocks until allocation fails.
    value_.reset();
    parser_.reset(json::storage_ptr());
    mr_.emplace(arena_.data(), arena_.size());
    parser_.reset(json::storage_ptr(&*mr_));
    json::error_code ec;
    parser_.write(payload.data(), payload.size(), ec);  // extra data after the value is an error
    if (ec) return std::nullopt;
    value_.emplace(parser_.release());
    const json::object* m = value_->if_object();
    if (!m) return std::nullopt;
    Handled h;
    h.type = text(*m, "type");
    if (h.type == "tcp_open") {
      h.streamID = text(*m, "stream_id");
      h.localPort = integer(*m, "local_port");
    } else if (h.type == "ws_data") {
      h.streamID = text(*m, "stream_id");
      h.msgType = integer(*m, "msg_type");
      h.body = text(*m, "data");
    } else if (h.type == "request") {
      h.id = text(*m, "id");
      h.method = text(*m, "method");
      h.url = text(*m, "url");
      h.routingMode = text(*m, "routing_mode");
      if (const json::value* headers = m->if_contains("headers"); headers && headers->is_object())
        for (const auto& kv : headers->get_object()) {
          auto add = [&](const json::value& v) {
            if (const json::string* s = v.if_string()) {
              ++h.headers;
              h.headerBytes += kv.key().size() + s->size();
            }
          };
          if (const json::array* list = kv.value().if_array())
            for (const json::value& v : *list) add(v);
          else
            add(kv.value());
        }
      h.body = text(*m, "body");
    }
    return h;
  }

  static std::string_view text(const json::object& m, std::string_view name) {
    const json::value* v = m.if_contains(name);
    const json::string* s = v ? v->if_string() : nullptr;
    return s ? std::string_view(*s) : std::string_view();
  }

  static int64_t integer(const json::object& m, std::string_view name) {
    const json::value* v = m.if_contains(name);
    if (!v) return 0;
    if (const int64_t* i = v->if_int64()) return *i;
    if (const uint64_t* u = v->if_uint64()) return clamped(*u);
    if (const double* d = v->if_double()) return truncated(*d);
    return 0;
  }

  const json::value* value() const { return value_ ? &*value_ : nullptr; }

 private:
  std::vector<unsigned char> arena_;
  std::optional<json::monotonic_resource> mr_;
  unsigned char temp_[4096];  // the parser's own scratch space
  json::parser parser_;
  std::optional<json::value> value_;
};

// ---- Boost.JSON's SAX parser ----

// Keeps the top-level members a handler needs and counts the headers; a
// repeated name keeps its last value. A text that arrives in pieces (it had
// escapes) is put together in `owned`, other texts are views of the input.
struct SaxHandler {
  static constexpr size_t max_object_size = size_t(-1), max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1), max_string_size = size_t(-1);

  std::string_view input;
  Handled h;
  bool object = false;
  int depth = 0;
  bool inHeaders = false;
  std::string key;    // the current top-level member's name
  std::string piece;  // the pieces so far of a text or name that came in pieces
  std::string_view headerName;
  std::deque<std::string> owned;

  void start(std::string_view in) {
    input = in;
    h = Handled();
    object = inHeaders = false;
    depth = 0;
    key.clear();
    piece.clear();
    owned.clear();
  }

  // The whole text: a view of the input, or a copy kept until the next message.
  std::string_view whole(std::string_view last) {
    if (piece.empty() && last.data() >= input.data() && last.data() + last.size() <= input.data() + input.size())
      return last;
    piece.append(last);
    owned.push_back(std::move(piece));
    piece.clear();
    return owned.back();
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    if (depth == 0) object = true;
    if (depth == 1 && key == "headers") inHeaders = true;
    ++depth;
    return true;
  }
  bool on_object_end(size_t, json::error_code&) {
    if (--depth == 1) inHeaders = false;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    ++depth;
    return true;
  }
  bool on_array_end(size_t, json::error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    piece.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code&) {
    const std::string_view name = whole({s.data(), s.size()});
    if (inHeaders && depth == 2) headerName = name;
    else if (depth == 1) key.assign(name);
    return true;
  }
  bool on_string_part(json::string_view s, size_t, json::error_code&) {
    piece.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, size_t, json::error_code&) {
    const std::string_view v = whole({s.data(), s.size()});
    if (inHeaders && depth >= 2) {
      ++h.headers;
      h.headerBytes += headerName.size() + v.size();
    } else if (depth == 1) {
      if (key == "type") h.type = v;
      else if (key == "stream_id") h.streamID = v;
      else if (key == "id") h.id = v;
      else if (key == "method") h.method = v;
      else if (key == "url") h.url = v;
      else if (key == "routing_mode") h.routingMode = v;
      else if (key == "body" || key == "data") h.body = v;
    }
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t i, json::string_view, json::error_code&) {
    number(i);
    return true;
  }
  bool on_uint64(uint64_t u, json::string_view, json::error_code&) {
    number(clamped(u));
    return true;
  }
  bool on_double(double d, json::string_view, json::error_code&) {
    number(truncated(d));
    return true;
  }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  void number(int64_t n) {
    if (depth == 1) {
      if (key == "local_port") h.localPort = n;
      else if (key == "msg_type") h.msgType = n;
    }
  }
};

class BoostSax {
 public:
  BoostSax() : parser_(json::parse_options()) {}

  std::optional<Handled> read(std::string_view payload) {
    parser_.reset();
    SaxHandler& h = parser_.handler();
    h.start(payload);
    json::error_code ec;
    const size_t n = parser_.write_some(false, payload.data(), payload.size(), ec);
    if (ec || n != payload.size() || !h.object) return std::nullopt;
    if (h.h.type != "request") h.h.headers = h.h.headerBytes = 0;  // only a request's handler reads them
    return h.h;
  }

 private:
  json::basic_parser<SaxHandler> parser_;
};

// ---- simdjson On-Demand ----

#ifdef FERROWYN_HAVE_SIMDJSON
namespace od = simdjson::ondemand;

class Simdjson {
 public:
  // `payload` must have SIMDJSON_PADDING readable bytes after its end.
  std::optional<Handled> read(simdjson::padded_string_view payload) {
    if (parser_.iterate(payload).get(doc_)) return std::nullopt;
    od::object m;
    if (doc_.get_object().get(m)) return std::nullopt;
    Handled h;
    if (!text(m, "type", h.type)) return std::nullopt;
    if (h.type == "tcp_open") {
      if (!text(m, "stream_id", h.streamID) || !integer(m, "local_port", h.localPort)) return std::nullopt;
    } else if (h.type == "ws_data") {
      if (!text(m, "stream_id", h.streamID) || !integer(m, "msg_type", h.msgType) || !longText(m, "data", h.body))
        return std::nullopt;
    } else if (h.type == "request") {
      if (!text(m, "id", h.id) || !text(m, "method", h.method) || !text(m, "url", h.url) ||
          !text(m, "routing_mode", h.routingMode))
        return std::nullopt;
      od::object headers;
      if (m["headers"].get_object().get(headers) == simdjson::SUCCESS) {
        for (auto field : headers) {
          std::string_view name;
          if (field.unescaped_key().get(name)) return std::nullopt;
          od::value v;
          if (field.value().get(v)) return std::nullopt;
          od::json_type t;
          if (v.type().get(t)) return std::nullopt;
          auto add = [&](od::value x) {
            std::string_view s;
            if (x.get_string().get(s) == simdjson::SUCCESS) {
              ++h.headers;
              h.headerBytes += name.size() + s.size();
            }
          };
          if (t == od::json_type::array) {
            od::array list;
            if (v.get_array().get(list)) return std::nullopt;
            for (auto e : list) {
              od::value x;
              if (e.get(x)) return std::nullopt;
              add(x);
            }
          } else if (t == od::json_type::string) {
            add(v);
          }
        }
      }
      if (!longText(m, "body", h.body)) return std::nullopt;
    }
    return h;
  }

  // A long text (base64) as a view of the message itself, as its token
  // stands between the quotes, when it holds no escape; else as text()
  // gives it. (get_string would copy it into the parser's string buffer:
  // 1.7 times the time for ws_data_4KiB and the 1 MiB body.)
  static bool longText(od::object& m, std::string_view name, std::string_view& out) {
    auto found = m.find_field_unordered(name);
    if (found.error() == simdjson::NO_SUCH_FIELD) return true;
    od::value v;
    if (found.get(v)) return false;
    od::json_type t;
    if (v.type().get(t)) return false;
    if (t != od::json_type::string) {
      out = {};
      return true;
    }
    std::string_view raw = v.raw_json_token();  // from the opening quote up to the next token
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t'))
      raw.remove_suffix(1);
    if (raw.size() >= 2 && raw.find('\\') == std::string_view::npos) {
      out = raw.substr(1, raw.size() - 2);
      return true;
    }
    return v.get_string().get(out) == simdjson::SUCCESS;
  }


  // A missing member gives ""; any other failure fails the message.
  static bool text(od::object& m, std::string_view name, std::string_view& out) {
    auto v = m.find_field_unordered(name);
    if (v.error() == simdjson::NO_SUCH_FIELD) return true;
    const auto e = v.get_string().get(out);
    if (e == simdjson::INCORRECT_TYPE) out = {};
    return e == simdjson::SUCCESS || e == simdjson::INCORRECT_TYPE;
  }
  // A missing member or one that is not a number gives 0; a number that
  // does not parse fails the message.
  static bool integer(od::object& m, std::string_view name, int64_t& out) {
    auto v = m.find_field_unordered(name);
    if (v.error() == simdjson::NO_SUCH_FIELD) return true;
    od::json_type t;
    if (v.type().get(t)) return false;
    if (t != od::json_type::number) return true;
    od::number n;
    if (v.get_number().get(n)) return false;
    switch (n.get_number_type()) {
      case simdjson::ondemand::number_type::signed_integer: out = n.get_int64(); break;
      case simdjson::ondemand::number_type::unsigned_integer: out = clamped(n.get_uint64()); break;
      case simdjson::ondemand::number_type::floating_point_number: out = truncated(n.get_double()); break;
    }
    return true;
  }

  od::document& doc() { return doc_; }

 private:
  od::parser parser_;
  od::document doc_;
};

std::string padded(std::string s) {
  s.reserve(s.size() + simdjson::SIMDJSON_PADDING);
  return s;
}
simdjson::padded_string_view view(const std::string& s) {
  return simdjson::padded_string_view(s.data(), s.size(), s.capacity());
}
#endif

// ---- the benchmarks ----

template <class Reader>
std::optional<Handled> readOnce(Reader& reader, const std::string& payload) {
  return reader.read(payload);
}
#ifdef FERROWYN_HAVE_SIMDJSON
std::optional<Handled> readOnce(Simdjson& reader, const std::string& payload) { return reader.read(view(payload)); }
#endif

template <class Reader>
void run(benchmark::State& state, const std::string& payload) {
  Reader reader;
  const auto once = [&] { return readOnce(reader, payload); };
  const std::optional<Handled> first = once();
  if (!first || first->type.empty()) {
    state.SkipWithError("the message did not read");
    return;
  }
  for (auto _ : state) {
    const std::optional<Handled> h = once();
    size_t sum = h ? h->checksum() : 0;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
  state.counters["MB/s"] =
      benchmark::Counter(double(payload.size()) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
  state.counters["bytes"] = double(payload.size());
}

void registerAll() {
  static std::vector<Sample> all = samples();
#ifdef FERROWYN_HAVE_SIMDJSON
  for (Sample& s : all) s.payload = padded(std::move(s.payload));
#endif
  for (const Sample& s : all) {
    const std::string& p = s.payload;
    benchmark::RegisterBenchmark((std::string("nlohmann/") + s.name).c_str(),
                                 [&p](benchmark::State& st) { run<Nlohmann>(st, p); });
    benchmark::RegisterBenchmark((std::string("nlohmann_whole/") + s.name).c_str(),
                                 [&p](benchmark::State& st) { run<NlohmannWhole>(st, p); });
    benchmark::RegisterBenchmark((std::string("boost_dom/") + s.name).c_str(),
                                 [&p](benchmark::State& st) { run<BoostDom>(st, p); });
    benchmark::RegisterBenchmark((std::string("boost_sax/") + s.name).c_str(),
                                 [&p](benchmark::State& st) { run<BoostSax>(st, p); });
#ifdef FERROWYN_HAVE_SIMDJSON
    benchmark::RegisterBenchmark((std::string("simdjson/") + s.name).c_str(),
                                 [&p](benchmark::State& st) { run<Simdjson>(st, p); });
#endif
    // The client's own parser, which does more than the rows above: it
    // copies every member it reads into the message's struct and decodes
    // the base64 of a body or of ws_data.
    benchmark::RegisterBenchmark((std::string("client_typed/") + s.name).c_str(), [&p](benchmark::State& st) {
      for (auto _ : st) {
        auto m = ferrowyn::msg::parseServerMessage(p);
        benchmark::DoNotOptimize(m);
      }
      st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(p.size()));
    });
  }
}

// ---- what each parser accepts ----

std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else {
      char e[8];
      std::snprintf(e, sizeof e, "\\x%02x", c);
      out += e;
    }
  }
  return out;
}

// What a reader's handler got: "rejected", or the type and, for a tcp_open,
// the port as the handler reads it.
std::string described(const std::optional<Handled>& h) {
  if (!h) return "rejected";
  std::string out = "type=" + shown(h->type);
  if (h->type == "tcp_open") out += " local_port=" + std::to_string(h->localPort);
  return out;
}

// nlohmann's own parse, allow_exceptions=false, no callback: the value as
// it stands.
std::string acceptNlohmann(const std::string& in) {
  const auto v = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return "rejected";
  if (!v.is_object()) return std::string("accepted, ") + v.type_name();
  std::string out = "type=" + (v.contains("type") ? shown(v["type"].dump()) : "");
  if (auto n = v.find("local_port"); n != v.end())
    out += std::string(" local_port=") +
           (n->is_number_float() ? "double " : n->is_number_unsigned() ? "uint64 " : n->is_number() ? "int64 " : "") +
           n->dump();
  return out;
}

std::string acceptToday(const std::string& in) {
  Nlohmann r;
  return described(r.read(in));
}

std::string acceptBoostDom(const std::string& in) {
  BoostDom r;
  const auto h = r.read(in);
  json::error_code ec;
  const json::value v = json::parse(in, ec);
  if (ec) return "rejected (" + ec.message() + ")";
  if (!h) return std::string("rejected: ") + json::to_string(v.kind()).data();
  std::string out = described(h);
  if (const json::value* n = v.get_object().if_contains("local_port"))
    out += std::string(" (") + json::to_string(n->kind()).data() + " " + json::serialize(*n) + ")";
  return out;
}

std::string acceptBoostSax(const std::string& in) {
  BoostSax r;
  const auto h = r.read(in);
  json::basic_parser<SaxHandler> p{json::parse_options()};
  p.handler().start(in);
  json::error_code ec;
  const size_t n = p.write_some(false, in.data(), in.size(), ec);
  if (ec) return "rejected (" + ec.message() + ")";
  if (n != in.size()) return "rejected (stopped after byte " + std::to_string(n) + " of " + std::to_string(in.size()) + ")";
  return described(h);
}

#ifdef FERROWYN_HAVE_SIMDJSON
std::string acceptSimdjson(const std::string& raw) {
  const std::string in = padded(raw);
  Simdjson r;
  const auto h = r.read(view(in));
  // The first failure of the handler's reads, for the reason of a refusal.
  od::parser p;
  od::document doc;
  auto reason = [](simdjson::error_code e) { return std::string(" (") + simdjson::error_message(e) + ")"; };
  if (auto e = p.iterate(view(in)).get(doc)) return "rejected" + reason(e);
  od::object m;
  if (auto e = doc.get_object().get(m)) return "rejected" + reason(e);
  std::string_view type;
  if (auto e = m["type"].get_string().get(type)) return "rejected" + reason(e);
  if (!h) {
    double number;
    if (auto e = m["local_port"].get_double().get(number)) return "rejected: local_port" + reason(e);
    return "rejected";
  }
  std::string out = described(h);
  // The handler stops after its members; a walk over the whole object and a
  // look at what follows it show what it did not check.
  (void)m.reset();
  for (auto f : m) {
    od::value v;
    if (auto e = f.value().get(v)) return out + "; the rest of the object: " + simdjson::error_message(e);
  }
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) out += "; more follows the object";
  return out;
}
#endif

int accepted() {
  std::string deep = "{\"type\":\"deep\",\"x\":";
  for (int i = 0; i < 40; ++i) deep += '[';
  for (int i = 0; i < 40; ++i) deep += ']';
  deep += "}";
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"duplicate key", R"({"type":"first","type":"second"})"},
      {"8080", R"({"type":"tcp_open","local_port":8080})"},
      {"8080.0", R"({"type":"tcp_open","local_port":8080.0})"},
      {"8080.5", R"({"type":"tcp_open","local_port":8080.5})"},
      {"\"8080\"", R"({"type":"tcp_open","local_port":"8080"})"},
      {"1e400", R"({"type":"tcp_open","local_port":1e400})"},
      {"-0", R"({"type":"tcp_open","local_port":-0})"},
      {"12345678901234567890", R"({"type":"tcp_open","local_port":12345678901234567890})"},
      {"-12345678901234567890", R"({"type":"tcp_open","local_port":-12345678901234567890})"},
      {"invalid UTF-8 \\xff", "{\"type\":\"a\xff\"}"},
      {"overlong UTF-8 \\xc0\\xaf", "{\"type\":\"a\xc0\xaf\"}"},
      {"lone surrogate \\ud800", R"({"type":"a\ud800"})"},
      {"lone surrogate \\udc00", R"({"type":"a\udc00"})"},
      {"raw tab inside a text", "{\"type\":\"a\tb\"}"},
      {"trailing data", R"({"type":"ping"} x)"},
      {"two objects", R"({"type":"ping"}{"type":"ping"})"},
      {"trailing line feed", "{\"type\":\"ping\"}\n"},
      {"top-level null", "null"},
      {"top-level list", R"([{"type":"ping"}])"},
      {"UTF-8 byte order mark", "\xef\xbb\xbf{\"type\":\"ping\"}"},
      {"unread member: bad syntax", R"({"type":"ping","x":[1,}})"},
      {"unread member: bad literal", R"({"type":"ping","x":tru})"},
      {"unread member: invalid UTF-8", "{\"type\":\"ping\",\"x\":\"\xff\"}"},
      {"unread member: lone surrogate", R"({"type":"ping","x":"\ud800"})"},
      {"unread member: raw tab", "{\"type\":\"ping\",\"x\":\"a\tb\"}"},
      {"40 nested lists", deep},
      {"comment", R"({"type":"ping" /* c */})"},
      {"trailing comma", R"({"type":"ping",})"},
  };
  for (const auto& [name, in] : inputs) {
    std::cout << name << "   " << shown(in) << "\n";
    std::cout << "  nlohmann parse:   " << acceptNlohmann(in) << "\n";
    std::cout << "  decodeMessage:    " << acceptToday(in) << "\n";
    std::cout << "  boost_dom:        " << acceptBoostDom(in) << "\n";
    std::cout << "  boost_sax:        " << acceptBoostSax(in) << "\n";
#ifdef FERROWYN_HAVE_SIMDJSON
    std::cout << "  simdjson:         " << acceptSimdjson(in) << "\n";
#endif
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--accepted") return accepted();
#ifdef FERROWYN_HAVE_SIMDJSON
#define FERROWYN_TEXT(x) #x
#define FERROWYN_VERSION_TEXT(x) FERROWYN_TEXT(x)
  benchmark::AddCustomContext("simdjson", std::string(FERROWYN_VERSION_TEXT(SIMDJSON_VERSION)) + ", stage 1 " +
                                              simdjson::get_active_implementation()->name() + ", On-Demand " +
                                              FERROWYN_VERSION_TEXT(SIMDJSON_BUILTIN_IMPLEMENTATION));
#endif
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
