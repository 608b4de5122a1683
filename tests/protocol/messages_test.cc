// Control messages as types: what the client writes, byte for byte; what a
// received payload parses to, member conventions and refusals included; and
// every kind read back as written.
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include "base/base64.h"

#include <sstream>
#include <string>
#include <vector>

namespace ferrowyn {
namespace {

// Every message the client writes, in the forms it can take; the expected
// texts are what the client wrote before its messages became types.
TEST(Messages, WrittenByteForByte) {
  const msg::AnswerHeaders headers = {
      {"X-Odd", {"caf\xc3\xa9 \xff tab\there"}},  // not UTF-8 throughout: U+FFFD
      {"Set-Cookie", {"a=1; Path=/", "b=2"}, true},
      {"ETag", {"\"abc<1>&\""}},
      {"Content-Type", {"text/html; charset=utf-8"}},
      {"Content-Length", {"5"}},
  };
  const std::string errorBody = msg::errorBody("请求本地服务失败: dial tcp 127.0.0.1:9: connection refused <x>");
  struct Row {
    const char* what;
    std::string written, want;
  };
  const std::vector<Row> rows = {
      {"pong", encode(msg::Pong{}),
       "{\"type\":\"pong\"}\x0a"""},
      {"client_info", encode(msg::ClientInfo{"127.0.0.1", 8080}),
       "{\"local_host\":\"127.0.0.1\",\"local_port\":8080,\"type\":\"client_info\"}\x0a"""},
      {"client_info_odd", encode(msg::ClientInfo{"a<b>&c\"\\\x01\x7f", 0}),
       "{\"local_host\":\"a\\u003cb\\u003e\\u0026c\\\"\\\\\\u0001\x7f""\",\"local_port\":0,\"type\":\"client_info\"}\x0a"""},
      {"subdomain_register", encode(msg::SubdomainRegister{"my-app", 3000, true}),
       "{\"local_port\":3000,\"subdomain\":\"my-app\",\"tcp_default\":true,\"type\":\"subdomain_register\"}\x0a"""},
      {"subdomain_register_f", encode(msg::SubdomainRegister{"x", 65535, false}),
       "{\"local_port\":65535,\"subdomain\":\"x\",\"tcp_default\":false,\"type\":\"subdomain_register\"}\x0a"""},
      {"tcp_register", encode(msg::TcpRegister{{{"ssh", 22}, {"postgresql", 5432}}}),
       "{\"services\":[{\"local_port\":22,\"name\":\"ssh\"},{\"local_port\":5432,\"name\":\"postgresql\"}],\"type\":\"tcp_register\"}\x0a"""},
      {"http_port_register", encode(msg::HttpPortRegister{8080}),
       "{\"local_port\":8080,\"type\":\"http_port_register\"}\x0a"""},
      {"response_body", encode(msg::Response{"req-1", 200, headers, std::string("hello\0\xff", 7)}),
       "{\"body\":\"aGVsbG8A/w==\",\"headers\":{\"Content-Length\":\"5\",\"Content-Type\":\"text/html; charset=utf-8\",\"ETag\":\"\\\"abc\\u003c1\\u003e\\u0026\\\"\",\"Set-Cookie\":[\"a=1; Path=/\",\"b=2\"],\"X-Odd\":\"caf\xc3""\xa9"" \xef""\xbf""\xbd"" tab\\there\"},\"id\":\"req-1\",\"status_code\":200,\"type\":\"response\"}\x0a"""},
      {"response_empty", encode(msg::Response{"req-2", 204, {}, ""}),
       "{\"headers\":{},\"id\":\"req-2\",\"status_code\":204,\"type\":\"response\"}\x0a"""},
      {"error_body", msg::errorBody("请求本地服务失败: dial tcp 127.0.0.1:9: connection refused <x>"),
       "{\"error\":\"\xe8""\xaf""\xb7""\xe6""\xb1""\x82""\xe6""\x9c""\xac""\xe5""\x9c""\xb0""\xe6""\x9c""\x8d""\xe5""\x8a""\xa1""\xe5""\xa4""\xb1""\xe8""\xb4""\xa5"": dial tcp 127.0.0.1:9: connection refused \\u003cx\\u003e\"}"},
      {"response_502", encode(msg::Response{"unknown", 502, {{"Content-Type", {"application/json"}}}, errorBody}),
       "{\"body\":\"eyJlcnJvciI6Iuivt+axguacrOWcsOacjeWKoeWksei0pTogZGlhbCB0Y3AgMTI3LjAuMC4xOjk6IGNvbm5lY3Rpb24gcmVmdXNlZCBcdTAwM2N4XHUwMDNlIn0=\",\"headers\":{\"Content-Type\":\"application/json\"},\"id\":\"unknown\",\"status_code\":502,\"type\":\"response\"}\x0a"""},
      {"response_start_total", encode(msg::ResponseStart{"r", 200, headers, 5000000000u}),
       "{\"headers\":{\"Content-Length\":\"5\",\"Content-Type\":\"text/html; charset=utf-8\",\"ETag\":\"\\\"abc\\u003c1\\u003e\\u0026\\\"\",\"Set-Cookie\":[\"a=1; Path=/\",\"b=2\"],\"X-Odd\":\"caf\xc3""\xa9"" \xef""\xbf""\xbd"" tab\\there\"},\"id\":\"r\",\"status_code\":200,\"total_size\":5000000000,\"type\":\"response_start\"}\x0a"""},
      {"response_start_streamed", encode(msg::ResponseStart{"r", 200, {}, std::nullopt}),
       "{\"headers\":{},\"id\":\"r\",\"status_code\":200,\"type\":\"response_start\"}\x0a"""},
      {"response_chunk", msg::encodeResponseChunk("r", 4194304, "0123456789"),
       "{\"chunk_b64\":\"MDEyMzQ1Njc4OQ==\",\"id\":\"r\",\"offset\":4194304,\"type\":\"response_chunk\"}\x0a"""},
      {"response_end", encode(msg::ResponseEnd{"r"}),
       "{\"id\":\"r\",\"type\":\"response_end\"}\x0a"""},
      {"tcp_opened", encode(msg::TcpOpened{"s-1"}),
       "{\"stream_id\":\"s-1\",\"type\":\"tcp_opened\"}\x0a"""},
      // With ws_subprotocols, the local service's choice for a pass-through.
      {"tcp_opened_subprotocol", encode(msg::TcpOpened{"w-1", "tty"}),
       "{\"stream_id\":\"w-1\",\"subprotocol\":\"tty\",\"type\":\"tcp_opened\"}\x0a"""},
      {"tcp_close", encode(msg::TcpClose{"s&1"}),
       "{\"stream_id\":\"s\\u00261\",\"type\":\"tcp_close\"}\x0a"""},
      {"ws_data_text", msg::encodeWsData("w1", msg::wsTextMessage, "{\"a\":1}"),
       "{\"data\":\"eyJhIjoxfQ==\",\"msg_type\":1,\"stream_id\":\"w1\",\"type\":\"ws_data\"}\x0a"""},
      {"ws_data_binary_empty", encode(msg::WsData{"w1", msg::wsBinaryMessage, "", true}),
       "{\"data\":\"\",\"msg_type\":2,\"stream_id\":\"w1\",\"type\":\"ws_data\"}\x0a"""},
      {"p2p_relay", encode(msg::P2pInfo{"relay", std::nullopt}),
       "{\"mode\":\"relay\",\"type\":\"p2p_info\",\"urls\":null}\x0a"""},
      {"p2p_ipv6", encode(msg::P2pInfo{"ipv6", std::vector<msg::P2pURL>{{"http://[2001:db8::1]:8000", "ipv6"}}}),
       "{\"mode\":\"ipv6\",\"type\":\"p2p_info\",\"urls\":[{\"url\":\"http://[2001:db8::1]:8000\",\"type\":\"ipv6\"}]}\x0a"""},
      {"p2p_dual", encode(msg::P2pInfo{"dual", std::vector<msg::P2pURL>{{"http://[2001:db8::1]:8000", "ipv6"}, {"http://203.0.113.7:8000", "upnp"}}}),
       "{\"mode\":\"dual\",\"type\":\"p2p_info\",\"urls\":[{\"url\":\"http://[2001:db8::1]:8000\",\"type\":\"ipv6\"},{\"url\":\"http://203.0.113.7:8000\",\"type\":\"upnp\"}]}\x0a"""},
      // The extensions' messages, sent only to a server that announced them.
      {"use_features", encode(msg::UseFeatures{{"flow_control", "streamed_requests"}}),
       "{\"features\":[\"flow_control\",\"streamed_requests\"],\"type\":\"use_features\"}\x0a"""},
      {"credit_stream", encode(msg::Credit{false, "s<1", 65536, 524288}),
       "{\"bytes\":65536,\"stream_id\":\"s\\u003c1\",\"type\":\"credit\",\"window\":524288}\x0a"""},
      {"credit_request", encode(msg::Credit{true, "", 0, 262144}),
       "{\"bytes\":0,\"id\":\"\",\"type\":\"credit\",\"window\":262144}\x0a"""},
      {"blocked", encode(msg::Blocked{false, "s1"}),
       "{\"stream_id\":\"s1\",\"type\":\"blocked\"}\x0a"""},
      {"blocked_request", encode(msg::Blocked{true, "r1"}),
       "{\"id\":\"r1\",\"type\":\"blocked\"}\x0a"""},
  };
  for (const auto& r : rows) EXPECT_EQ(r.written, r.want) << r.what;
}

// A parsed server message in one line, for the tables below.
std::string describe(const std::optional<msg::ServerMessage>& parsed) {
  if (!parsed) return "dropped";
  std::ostringstream o;
  o << msg::typeOf(*parsed);
  auto headers = [&](const msg::TextHeaders& h) {
    o << " headers=";
    for (const auto& [name, value] : h) o << name << ':' << value << ';';
  };
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::Ignored>) o << " (ignored)";
        if constexpr (std::is_same_v<T, msg::ServerError> || std::is_same_v<T, msg::SubdomainError>)
          o << " message=" << m.message;
        if constexpr (std::is_same_v<T, msg::Welcome>)
          o << " url=" << m.publicURL << " code=" << m.tunnelCode << " ip=" << m.clientIP
            << " lists=" << m.features.headerLists << " streamed=" << m.features.streamedResponses
            << " subprotocols=" << m.features.wsSubprotocols;
        if constexpr (std::is_same_v<T, msg::TcpOpen>) o << " id=" << m.streamID << " port=" << m.localPort;
        if constexpr (std::is_same_v<T, msg::TcpClose>) o << " id=" << m.streamID;
        if constexpr (std::is_same_v<T, msg::HttpPortRegistered>)
          o << " error=" << m.error << " url=" << m.httpURL << " local=" << m.localPort << " public=" << m.publicPort;
        if constexpr (std::is_same_v<T, msg::TcpRegistered>) {
          o << " host=" << m.subdomainHost;
          for (const auto& s : m.services)
            o << " [" << s.name << ' ' << s.localPort << "->" << s.publicPort << ' ' << s.routing << ']';
        }
        if constexpr (std::is_same_v<T, msg::Request>) {
          o << " id=" << m.id << " " << m.method << " " << m.url << " mode=" << m.routingMode;
          headers(m.headers);
          o << " body=" << m.body << (m.bodyError.empty() ? "" : " (not base64)");
        }
        if constexpr (std::is_same_v<T, msg::WsUpgrade>) {
          o << " id=" << m.streamID << " url=" << m.url << " host=" << m.host;
          headers(m.headers);
          if (!m.headerLists.empty()) o << " lists=";
          for (const auto& [name, values] : m.headerLists) {
            o << name << ':';
            for (const auto& v : values) o << '[' << v << ']';
            o << ';';
          }
        }
        if constexpr (std::is_same_v<T, msg::WsData>)
          o << " id=" << m.streamID << " kind=" << m.msgType << " data=" << m.data << (m.dataValid ? "" : " (not base64)");
      },
      *parsed);
  return o.str();
}

TEST(Messages, ParsedOnceByTheChannelsConventions) {
  struct Row {
    std::string payload, want;
  };
  const std::string longID(300, 'i');
  const std::vector<Row> rows = {
      // Only one JSON object is a message; anything else is dropped.
      {"[]", "dropped"},
      {"\"ping\"", "dropped"},
      {"5", "dropped"},
      {R"({"type":"ping"}{"type":"ping"})", "dropped"},
      {R"({"type":"ping"} x)", "dropped"},
      {std::string("{\"type\":\"ping\"}\0", 16), "dropped"},
      {R"({"type":"ping")", "dropped"},
      {"{\"type\":\"error\",\"message\":\"\xff\"}", "dropped"},  // not UTF-8
      {R"({"type":"error","message":"\ud800"})", "dropped"},     // a lone surrogate
      {R"({"type":"tcp_open","stream_id":"a","local_port":1e400})", "dropped"},
      {"null", " (ignored)"},
      {"{\"type\":\"ping\"}\n", "ping"},
      {"\xEF\xBB\xBF{\"type\":\"ping\"}", "ping"},
      // The kind is matched exactly; any other is ignored.
      {"{}", " (ignored)"},
      {R"({"type":"Ping"})", "Ping (ignored)"},
      {R"({"type":5})", " (ignored)"},
      {R"({"kind":"ping"})", " (ignored)"},
      {R"({"type":"pong"})", "pong (ignored)"},
      // A text member that is absent or not a text reads as "".
      {R"({"type":"error"})", "error message="},
      {R"({"type":"error","message":7})", "error message="},
      {R"({"type":"error","message":"x<&>"})", "error message=x<&>"},
      // Integers: numbers truncated toward zero, decimal texts, clamped.
      {R"({"type":"tcp_open","stream_id":"a","local_port":8080})", "tcp_open id=a port=8080"},
      {R"({"type":"tcp_open","stream_id":"a","local_port":"8080"})", "tcp_open id=a port=8080"},
      {R"({"type":"tcp_open","stream_id":"a","local_port":8080.9})", "tcp_open id=a port=8080"},
      {R"({"type":"tcp_open","stream_id":"a","local_port":-3.9})", "tcp_open id=a port=-3"},
      {R"({"type":"tcp_open","stream_id":"a","local_port":1e19})", "tcp_open id=a port=9223372036854775807"},
      {R"({"type":"tcp_open","stream_id":"a","local_port":"99999999999999999999"})",
       "tcp_open id=a port=9223372036854775807"},
      {R"({"type":"tcp_open","stream_id":"a","local_port":9007199254740993})", "tcp_open id=a port=9007199254740992"},
      // A stream without an id or a port is no stream; a long id is the
      // handler's to refuse (it answers "tcp_close").
      {R"({"type":"tcp_open","stream_id":"a","local_port":" 80"})", "tcp_open (ignored)"},
      {R"({"type":"tcp_open","stream_id":"a","local_port":true})", "tcp_open (ignored)"},
      {R"({"type":"tcp_open","stream_id":5,"local_port":80})", "tcp_open (ignored)"},
      {R"({"type":"tcp_open","stream_id":")" + longID + R"(","local_port":80})", "tcp_open id=" + longID + " port=80"},
      {R"({"type":"tcp_close","stream_id":"s1"})", "tcp_close id=s1"},
      {R"({"type":"connected","public_url":"https://t.example","tunnel_code":"abc","client_ip":"203.0.113.9",)"
       R"("features":["header_lists",7,"unknown","streamed_responses"]})",
       "connected url=https://t.example code=abc ip=203.0.113.9 lists=1 streamed=1 subprotocols=0"},
      {R"({"type":"connected","features":["ws_subprotocols"]})",
       "connected url= code= ip= lists=0 streamed=0 subprotocols=1"},
      {R"({"type":"connected","features":"header_lists"})", "connected url= code= ip= lists=0 streamed=0 subprotocols=0"},
      {R"({"type":"http_port_registered","error":"none free","local_port":"80"})",
       "http_port_registered error=none free url= local=80 public=0"},
      {R"({"type":"tcp_registered","subdomain_host":"a.t","services":[{"name":"ssh","local_port":22,)"
       R"("public_port":20022,"routing":"subdomain"},7,{}]})",
       "tcp_registered host=a.t [ssh 22->20022 subdomain] [ 0->0 ]"},
      {R"({"type":"tcp_registered","services":{}})", "tcp_registered (ignored)"},
      // Request headers: texts only, by name, a repeated name with its last value.
      {R"({"type":"request","id":"r1","method":"POST","url":"/x","routing_mode":"relay",)"
       R"("headers":{"b":"2","A":["x"],"a":"1","c":null,"a":"3"},"body":"aGk="})",
       "request id=r1 POST /x mode=relay headers=a:3;b:2; body=hi"},
      {R"({"type":"request","id":"r2","body":"a$$"})", "request id=r2   mode= headers= body= (not base64)"},
      {R"({"type":"request_cancel","id":"r1"})", "request_cancel"},
      {R"({"type":"ws_upgrade","stream_id":"w","url":"/ws","host":"h","headers":{"Origin":"o"}})",
       "ws_upgrade id=w url=/ws host=h headers=Origin:o;"},
      // The visitor's offers of subprotocols may come as a list of texts.
      {R"({"type":"ws_upgrade","stream_id":"w","headers":{"Sec-WebSocket-Protocol":["a","tty",5],"Origin":"o",)"
       R"("X":{},"Y":[]}})",
       "ws_upgrade id=w url= host= headers=Origin:o; lists=Sec-WebSocket-Protocol:[a][tty];Y:;"},
      {R"({"type":"ws_upgrade","url":"/ws"})", "ws_upgrade (ignored)"},
      // A pass-through's kind must be a number; its data what decodes.
      {R"({"type":"ws_data","stream_id":"w","msg_type":2.0,"data":"aGk="})", "ws_data id=w kind=2 data=hi"},
      {R"({"type":"ws_data","stream_id":"w","msg_type":"1","data":"aGk="})", "ws_data id=w kind=0 data=hi"},
      {R"({"type":"ws_data","stream_id":"w","msg_type":1,"data":"aGkh!"})", "ws_data id=w kind=1 data=hi! (not base64)"},
  };
  for (const auto& r : rows) EXPECT_EQ(describe(msg::parseServerMessage(r.payload)), r.want) << r.payload;
}

// A payload given up by its owner parses to the same message, whichever
// path it takes; a request body that is plain base64 in the payload is
// decoded in the payload's own storage (the body is that storage), any other
// is read from the tree as usual.
TEST(Messages, AGivenUpPayloadParsesAlikeWithItsBodyInPlace) {
  struct Row {
    std::string what, payload;
    bool inPlace;  // the body ends up in the payload's storage
  };
  const std::string big = base64Encode(std::string(3 << 20, '\xa5') + "tail");
  const std::vector<Row> rows = {
      {"plain", R"({"type":"request","id":"r1","method":"POST","url":"/u","headers":{"A":"1"},"body":"aGVsbG8gd29ybGQ="})", true},
      {"body first", R"({"body":"aGVsbG8gd29ybGQ=","id":"r1","type":"request"})", true},
      {"byte order mark", "\xEF\xBB\xBF" R"({"type":"request","body":"aGVsbG8gd29ybGQ="})", true},
      {"raw line breaks: not JSON", "{\"type\":\"request\",\"body\":\"aGVs\r\nbG8=\"}", false},
      {"escaped line breaks", R"({"type":"request","id":"r","body":"aGVs\r\nbG8="})", false},
      {"escaped slash", R"({"type":"request","id":"r","body":"//4A\/\/4A"})", false},
      {"escape at the start", R"({"type":"request","id":"r","body":"\u0061GVsbG8="})", false},
      {"escaped key", R"({"type":"request","id":"r","bo\u0064y":"aGVsbG8gd29ybGQ="})", true},
      {"not base64", R"({"type":"request","id":"r","body":"aGVsbG8*d29ybGQ="})", true},
      {"fill missing", R"({"type":"request","id":"r","body":"aGVsbG8gd29ybGQ"})", true},
      {"not ASCII", R"({"type":"request","id":"r","body":"aGVs)" "\xc3\xa9" R"(bG8="})", true},
      {"empty", R"({"type":"request","id":"r","method":"GET","body":""})", false},
      {"a number", R"({"type":"request","id":"r","method":"GET","body":5})", false},
      {"an object", R"({"type":"request","id":"r","body":{"body":"aGk="}})", false},
      {"null", R"({"type":"request","id":"r","method":"GET","body":null})", false},
      {"an array", R"({"type":"request","id":"r","body":["aGk="]})", false},
      {"twice, the last counts", R"({"type":"request","body":"Zmlyc3Q=","id":"r","body":"c2Vjb25kIG9uZQ=="})", true},
      {"twice, escaped last", R"({"type":"request","body":"Zmlyc3Q=","id":"r","body":"c2Vjb25k\/w=="})", false},
      {"twice, escaped first", R"({"type":"request","body":"Zmly\/w==","id":"r","body":"c2Vjb25kIG9uZQ=="})", true},
      {"twice, a number last", R"({"type":"request","id":"r","body":"Zmlyc3Q=","body":7})", false},
      {"absent, one deeper", R"({"type":"request","id":"r","headers":{"body":"aGVsbG8gd29ybGQ="}})", false},
      {"another kind", R"({"type":"ws_data","stream_id":"w","msg_type":2,"data":"aGk=","body":"aGVsbG8gd29ybGQ="})", false},
      {"not JSON after it", R"({"type":"request","id":"r","body":"aGVsbG8gd29ybGQ="} x)", false},
      {"a number too large after it", R"({"type":"request","body":"aGVsbG8gd29ybGQ=","n":1e400})", false},
      {"not closed", R"({"type":"request","id":"r","body":"aGVsbG8gd29ybGQ=")", false},
      {"in a list", R"([{"type":"request","id":"r","body":"aGVsbG8gd29ybGQ="}])", false},
      {"large", R"({"type":"request","id":"r","method":"PUT","body":")" + big + R"("})", true},
      {"large and faulty", R"({"type":"request","id":"r","body":")" + big.substr(0, big.size() - 5) + R"(*"})", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto want = msg::parseServerMessage(r.payload);
    for (const std::size_t inPlaceFrom : {std::size_t{0}, msg::kInPlaceBodyBytes}) {
      std::string payload = r.payload;
      const char* storage = payload.data();
      const auto got = msg::parseOwnedServerMessage(std::move(payload), inPlaceFrom);
      EXPECT_EQ(got, want) << describe(got) << " against " << describe(want);
      const auto* request = got ? std::get_if<msg::Request>(&*got) : nullptr;
      const bool inPlace = request && request->body.data() == storage;
      EXPECT_EQ(inPlace, r.inPlace && r.payload.size() >= inPlaceFrom) << inPlaceFrom;
    }
  }
}

// Each kind, written by its encoder and parsed by the other side, is the
// message that was written.
template <typename T, typename Variant>
T as(const std::optional<Variant>& parsed) {
  // Both checks come before the get below, which would throw on another kind and end the test
  // there.
  if (!parsed || !std::holds_alternative<T>(*parsed)) {
    // The ASSERT macros return without a value and so cannot be used in a function that returns T.
    // This records the failure and goes on with a default T, so a caller that indexes into a list
    // must check its size first.
    ADD_FAILURE() << "parsed as another kind";
    return T{};
  }
  // Returned by value because the argument is usually a temporary that is gone after the calling
  // statement.
  return std::get<T>(*parsed);
}

TEST(Messages, EveryKindReadsBackAsWritten) {
  const auto server = [](const auto& m) { return msg::parseServerMessage(encode(m)); };
  const auto client = [](const auto& m) { return msg::parseClientMessage(encode(m)); };
  const std::string bytes("\0\x01\xfe\xff<&>\"", 8);

  const msg::Request req{"r", "GET", "/a?b=<c>", "subdomain", {{"B", "2"}, {"A", "1\"\\"}}, bytes, ""};
  const auto r = as<msg::Request>(server(req));
  EXPECT_EQ(std::tie(r.id, r.method, r.url, r.routingMode, r.body), std::tie(req.id, req.method, req.url, req.routingMode, req.body));
  EXPECT_EQ(r.headers, (msg::TextHeaders{{"A", "1\"\\"}, {"B", "2"}}));
  const auto w = as<msg::Welcome>(server(msg::Welcome{"u", "c", "ip", {true, true}}));
  EXPECT_TRUE(w.features.headerLists && w.features.streamedResponses);
  EXPECT_EQ(as<msg::TcpOpen>(server(msg::TcpOpen{"s", 22})).localPort, 22);
  const auto up = as<msg::WsUpgrade>(server(msg::WsUpgrade{"s", "/ws", "", "GET", {{"Origin", "o"}}}));
  EXPECT_EQ(up.headers.size(), 1u);
  const auto reg = as<msg::TcpRegistered>(server(msg::TcpRegistered{"h", {{"ssh", "subdomain", 22, 20022}}}));
  ASSERT_EQ(reg.services.size(), 1u);
  EXPECT_EQ(reg.services[0].publicPort, 20022);
  EXPECT_EQ(as<msg::WsData>(server(msg::WsData{"s", 2, bytes, true})).data, bytes);

  const msg::AnswerHeaders headers = {{"Set-Cookie", {"a", "b"}, true}, {"Content-Type", {"text/plain"}}};
  const auto resp = as<msg::Response>(client(msg::Response{"r", 201, headers, bytes}));
  EXPECT_EQ(resp.body, bytes);
  EXPECT_EQ(resp.statusCode, 201);
  ASSERT_EQ(resp.headers.size(), 2u);
  EXPECT_EQ(resp.headers[1].values, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(resp.headers[1].list);
  EXPECT_EQ(as<msg::ResponseStart>(client(msg::ResponseStart{"r", 200, {}, std::nullopt})).totalSize, std::nullopt);
  EXPECT_EQ(as<msg::ResponseStart>(client(msg::ResponseStart{"r", 200, {}, 7})).totalSize, 7);
  const auto chunk = as<msg::ResponseChunk>(client(msg::ResponseChunk{"r", 65536, bytes}));
  EXPECT_EQ(chunk.offset, 65536u);
  EXPECT_EQ(chunk.chunk, bytes);
  EXPECT_EQ(as<msg::TcpRegister>(client(msg::TcpRegister{{{"ssh", 22}}})).services.at(0).name, "ssh");
  EXPECT_TRUE(as<msg::SubdomainRegister>(client(msg::SubdomainRegister{"a", 1, true})).tcpDefault);
  const auto p2p = as<msg::P2pInfo>(client(msg::P2pInfo{"ipv6", std::vector<msg::P2pURL>{{"http://[::1]:1", "ipv6"}}}));
  ASSERT_TRUE(p2p.urls);
  EXPECT_EQ(p2p.urls->at(0).url, "http://[::1]:1");
  EXPECT_EQ(as<msg::P2pInfo>(client(msg::P2pInfo{"relay", std::nullopt})).urls, std::nullopt);
  // The extensions, both ways.
  const auto open = as<msg::TcpOpen>(server(msg::TcpOpen{"s", 22, true}));
  EXPECT_TRUE(open.credit);
  EXPECT_EQ(encode(open), "{\"credit\":true,\"local_port\":22,\"stream_id\":\"s\",\"type\":\"tcp_open\"}\n");
  EXPECT_FALSE(as<msg::TcpOpen>(msg::parseServerMessage(R"({"type":"tcp_open","stream_id":"s","local_port":1,"credit":1})")).credit)
      << "a mark is true or nothing";
  EXPECT_TRUE(as<msg::WsUpgrade>(server(msg::WsUpgrade{"s", "/", "", "GET", {}, true})).credit);
  // ws_subprotocols: the offers as a list among the texts, and the choice.
  const msg::WsUpgrade offers{"s", "/", "", "GET", {{"Origin", "o"}, {"Z", "z"}}, false,
                              {{"Sec-WebSocket-Protocol", {"a", "tty"}}}};
  EXPECT_EQ(as<msg::WsUpgrade>(server(offers)), offers);
  EXPECT_EQ(encode(offers),
            "{\"headers\":{\"Origin\":\"o\",\"Sec-WebSocket-Protocol\":[\"a\",\"tty\"],\"Z\":\"z\"},\"host\":\"\","
            "\"method\":\"GET\",\"stream_id\":\"s\",\"type\":\"ws_upgrade\",\"url\":\"/\"}\n");
  // An empty name is a name: a list under it stays a member, not a stray item.
  const msg::WsUpgrade unnamed{"s", "/", "", "GET", {{"", "t"}}, false, {{"", {"a"}}}};
  EXPECT_EQ(encode(unnamed),
            "{\"headers\":{\"\":[\"a\"]},\"host\":\"\",\"method\":\"GET\",\"stream_id\":\"s\","
            "\"type\":\"ws_upgrade\",\"url\":\"/\"}\n");
  EXPECT_EQ(as<msg::Response>(client(msg::Response{"r", 200, {{"", {"a", "b"}, true}}, {}, true})).headers.at(0).values,
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(as<msg::TcpOpened>(client(msg::TcpOpened{"s", "tty"})).subprotocol, "tty");
  EXPECT_TRUE(as<msg::Welcome>(server(msg::Welcome{"u", "c", "ip", {false, false, false, false, true}}))
                  .features.wsSubprotocols);
  msg::Request marked = req;
  marked.credit = true;
  EXPECT_TRUE(as<msg::Request>(server(marked)).credit);
  const auto welcome = as<msg::Welcome>(server(msg::Welcome{"u", "c", "ip", {false, false, true, true}}));
  EXPECT_TRUE(welcome.features.flowControl && welcome.features.streamedRequests);
  const msg::RequestStart upload{"u", "PUT", "/up", "", {{"A", "1"}}, 7, "b<1"};
  EXPECT_EQ(as<msg::RequestStart>(server(upload)), upload);
  EXPECT_EQ(encode(upload),
            "{\"headers\":{\"A\":\"1\"},\"id\":\"u\",\"method\":\"PUT\",\"routing_mode\":\"\",\"stream_id\":\"b\\u003c1\","
            "\"total_size\":7,\"type\":\"request_start\",\"url\":\"/up\"}\n");
  EXPECT_EQ(as<msg::RequestStart>(server(msg::RequestStart{"u", "PUT", "/up", "", {}, std::nullopt, "b"})).totalSize,
            std::nullopt);
  EXPECT_EQ(as<msg::RequestEnd>(server(msg::RequestEnd{"u"})).id, "u");
  for (const msg::Credit& c : {msg::Credit{false, "s", 5, 9}, msg::Credit{true, "r", 0, 0}}) {
    EXPECT_EQ(as<msg::Credit>(server(c)), c);
    EXPECT_EQ(as<msg::Credit>(client(c)), c);
  }
  for (const msg::Blocked& b : {msg::Blocked{false, "s"}, msg::Blocked{true, "r"}}) {
    EXPECT_EQ(as<msg::Blocked>(server(b)), b);
    EXPECT_EQ(as<msg::Blocked>(client(b)), b);
  }
  EXPECT_EQ(as<msg::UseFeatures>(client(msg::UseFeatures{{"flow_control"}})).features,
            std::vector<std::string>{"flow_control"});
  // Offsets the server cannot place are not offsets.
  EXPECT_EQ(as<msg::ResponseChunk>(msg::parseClientMessage(R"({"type":"response_chunk","offset":"5"})")).offset,
            std::nullopt);
}

}  // namespace
}  // namespace ferrowyn
