/*
 * Runs option parsing, merging, quoting and the usage text inside the test process, mostly from
 * tables of cases. An argument list goes through parseOptions, and its options are either checked
 * as they are or passed on to effectiveOptions with the same settings. The expected value starts
 * from the defaults, a case's lambda changes what its arguments should change, and the two sides
 * are compared as whole tuples, so an unwanted change to another listed field fails too. The cases
 * share nothing but constants.
 */
#include "cmd/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

namespace ferrowyn {
namespace {

// These values are repeated as literals in the expected results and in the full usage text, so a
// change here must be made there too. One merge case also passes this very server address to -s to
// show what giving the default explicitly does.
const OptionSettings kSettings{"srv.example:6639", "example.net"};
using Args = std::vector<std::string>;

// Ties the fields into a tuple of references, which gives == without an operator on Options
// itself. A field left out here is silently not compared, so a new option has to be added to the
// list.
auto fields(const Options& o) {
  return std::tie(o.k, o.key, o.p, o.port, o.s, o.server, o.host, o.p2pPort, o.noP2P, o.tcpPorts,
                  o.httpPort, o.subdomain, o.tcpDefault, o.daemon, o.stop);
}

// The tuple refers into its argument. Passing the temporary returned by effectiveOptions works
// because it lives until the end of the full expression; storing the tuple for later would leave
// it dangling.
auto fields(const EffectiveOptions& e) {
  return std::tie(e.key, e.server, e.localHost, e.tcpPorts, e.subdomain, e.localPort, e.p2pPort,
                  e.p2p, e.httpPortMode, e.tcpDefault);
}

// Quoting keeps empty arguments and control characters visible in a failure message: {"", "-k"}
// prints as "" "-k".
std::string show(const Args& args) {
  std::string out;
  for (const auto& a : args) out += goQuote(a) + " ";
  return out;
}

TEST(EffectiveOptions, MergesShortAndLongNames) {
  struct Case {
    Args args;
    std::function<void(EffectiveOptions&)> change;  // applied to the all-defaults result
  };
  // The order on the command line does not decide between two names. A non-empty --key beats -k.
  // For port and server the short name wins unless it holds the default, which counts as not
  // given: -p 3000 with --port 4000 gives 3000, but -p 8080 with --port 4000 gives 4000.
  const std::vector<Case> cases = {
      {{}, [](auto&) {}},
      {{"-k", "A", "--key", "B"}, [](auto& e) { e.key = "B"; }},
      {{"--key", "B", "-k", "A"}, [](auto& e) { e.key = "B"; }},
      {{"-k", "A"}, [](auto& e) { e.key = "A"; }},
      {{"-k", "A", "--key="}, [](auto& e) { e.key = "A"; }},
      {{"-p", "3000", "--port", "4000"}, [](auto& e) { e.localPort = e.p2pPort = 3000; }},
      {{"--port", "4000"}, [](auto& e) { e.localPort = e.p2pPort = 4000; }},
      {{"-p", "8080", "--port", "4000"}, [](auto& e) { e.localPort = e.p2pPort = 4000; }},
      {{"--server", "other:1"}, [](auto& e) { e.server = "other:1"; }},
      {{"-s", "x:1", "--server", "y:2"}, [](auto& e) { e.server = "x:1"; }},
      {{"-s", "srv.example:6639", "--server", "y:2"}, [](auto& e) { e.server = "y:2"; }},
      {{"-p", "3000", "--p2p-port", "0"}, [](auto& e) { e.localPort = e.p2pPort = 3000; }},
      {{"-p", "3000", "--p2p-port", "9000"},
       [](auto& e) {
         // A nonzero --p2p-port separates the two ports; with 0, as in the case before, the P2P
         // port follows the local one.
         e.localPort = 3000;
         e.p2pPort = 9000;
       }},
      {{"--no-p2p"}, [](auto& e) { e.p2p = false; }},
      {{"--host", "10.0.0.2", "--tcp-ports", " 22, 3306 ", "--subdomain", " a ", "--http-port",
        "--tcp-default"},
       [](auto& e) {
         // The spaces must survive: merging neither trims nor splits these texts.
         e.localHost = "10.0.0.2";
         e.tcpPorts = " 22, 3306 ";
         e.subdomain = " a ";
         e.httpPortMode = e.tcpDefault = true;
       }},
  };
  for (const auto& c : cases) {
    const ParseResult r = parseOptions(c.args, kSettings);
    ASSERT_EQ(r.status, ParseStatus::ok) << show(c.args) << r.error;
    // Only the three values set below are filled in by hand. The rest, localPort included, must
    // already be right in a default-constructed EffectiveOptions.
    EffectiveOptions want;
    want.server = "srv.example:6639";
    want.localHost = "localhost";
    want.p2pPort = 8080;
    c.change(want);
    EXPECT_TRUE(fields(effectiveOptions(r.options, kSettings)) == fields(want)) << show(c.args);
  }
}

// The key from the environment counts only where no option gives one.
TEST(EffectiveOptions, TheEnvironmentKeyComesLast) {
  struct Case {
    Args args;
    std::string environment, want;
  };
  // An empty --key= counts as no key, so "E" still applies. With no key anywhere the result is an
  // empty string and not an error, which leaves the check for a missing key to the caller.
  const std::vector<Case> cases = {
      {{}, "E", "E"},
      {{"-k", "A"}, "E", "A"},
      {{"--key", "B"}, "E", "B"},
      {{"--key="}, "E", "E"},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    const ParseResult r = parseOptions(c.args, kSettings);
    ASSERT_EQ(r.status, ParseStatus::ok) << show(c.args) << r.error;
    EXPECT_EQ(effectiveOptions(r.options, kSettings, c.environment).key, c.want) << show(c.args) << c.environment;
  }
}

// One dash or two mean the same, and a repeated flag keeps its last value. A flag that needs a
// value takes the next argument even if it starts with a dash, so -k -p sets k to "-p". Parsing
// stops without an error at "--", "-", an empty argument or the first plain word.
TEST(ParseOptions, SyntaxAndErrors) {
  struct Case {
    Args args;
    ParseStatus status;
    std::string error;                        // for ParseStatus::error
    // The empty default lets help and error cases leave this out. Calling an empty std::function
    // throws, so the loop must skip those cases before it applies the change.
    std::function<void(Options&)> change{};   // for ParseStatus::ok, applied to the defaults
  };
  const auto ok = ParseStatus::ok;
  const auto help = ParseStatus::help;
  const auto error = ParseStatus::error;
  // The first decisive argument settles the outcome: -h before -bogus is help, -bogus before -h is
  // an error. Messages name the flag with a single dash however it was typed, except for bad
  // syntax, where the argument is shown whole.
  const std::vector<Case> cases = {
      {{}, ok, "", [](auto&) {}},
      {{"-k", "v"}, ok, "", [](auto& o) { o.k = "v"; }},
      {{"--key", "v"}, ok, "", [](auto& o) { o.key = "v"; }},
      {{"--key=a=b"}, ok, "", [](auto& o) { o.key = "a=b"; }},
      {{"-host="}, ok, "", [](auto& o) { o.host = ""; }},
      {{"-k", "-p"}, ok, "", [](auto& o) { o.k = "-p"; }},
      {{"-p", "1", "--p", "2"}, ok, "", [](auto& o) { o.p = 2; }},
      {{"-daemon"}, ok, "", [](auto& o) { o.daemon = true; }},
      {{"--stop", "--stop=false"}, ok, "", [](auto&) {}},
      {{"--stop=T", "-no-p2p=1", "--http-port=True"}, ok, "",
       [](auto& o) { o.stop = o.noP2P = o.httpPort = true; }},
      {{"-daemon", "false"}, ok, "", [](auto& o) { o.daemon = true; }},  // switches take no next arg
      {{"-k", "a", "--", "-p", "1"}, ok, "", [](auto& o) { o.k = "a"; }},
      {{"-k", "a", "rest", "-p", "1"}, ok, "", [](auto& o) { o.k = "a"; }},
      {{"-", "-k", "a"}, ok, "", [](auto&) {}},
      {{"", "-k", "a"}, ok, "", [](auto&) {}},
      {{"--", "-bogus"}, ok, "", [](auto&) {}},
      {{"-h"}, help, ""},
      {{"--help"}, help, ""},
      {{"-help=x"}, help, ""},
      {{"-k", "a", "-h", "-bogus"}, help, ""},
      {{"-bogus", "-h"}, error, "flag provided but not defined: -bogus"},
      {{"--nope=1"}, error, "flag provided but not defined: -nope"},
      {{"-K", "a"}, error, "flag provided but not defined: -K"},
      {{"---x"}, error, "bad flag syntax: ---x"},
      {{"-=x"}, error, "bad flag syntax: -=x"},
      {{"--="}, error, "bad flag syntax: --="},
      {{"-k"}, error, "flag needs an argument: -k"},
      {{"-p", "3000", "--port"}, error, "flag needs an argument: -port"},
      {{"--daemon=yes"}, error, "invalid boolean value \"yes\" for -daemon: parse error"},
      {{"--stop="}, error, "invalid boolean value \"\" for -stop: parse error"},
      {{"-tcp-default=tRUE"}, error, "invalid boolean value \"tRUE\" for -tcp-default: parse error"},
      {{"-p", "1\n"}, error, "invalid value \"1\\n\" for flag -p: parse error"},
      {{"--port=99999999999999999999"}, error,
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
  };
  for (const auto& c : cases) {
    const ParseResult r = parseOptions(c.args, kSettings);
    ASSERT_EQ(r.status, c.status) << show(c.args) << r.error;
    if (c.status == error) {
      EXPECT_EQ(r.error, c.error) << show(c.args);
    }
    if (c.status != ok) continue;
    Options want;
    // Both server fields get their default from the settings, so a default-constructed Options
    // does not have it yet.
    want.s = want.server = "srv.example:6639";
    c.change(want);
    EXPECT_TRUE(fields(r.options) == fields(want)) << show(c.args);
  }
}

TEST(ParseOptions, Integers) {
  struct Case {
    std::string text;
    int64_t value;         // when ok
    const char* failure;   // nullptr, or the end of the error line
  };
  const char* syntax = ": parse error";
  const char* range = ": value out of range";
  // A leading 0 means octal, so "010" is 8 and "08" fails on its digit. An underscore may stand
  // between digits or right after a base prefix, but not first, last or doubled. The
  // 18446744073709551616 case is 2^64, which would wrap to 0 in 64 bits and must be reported as
  // out of range instead.
  const std::vector<Case> cases = {
      {"0", 0, nullptr},
      {"42", 42, nullptr},
      {"+42", 42, nullptr},
      {"-42", -42, nullptr},
      {"0x1F", 31, nullptr},
      {"0Xff", 255, nullptr},
      {"-0x10", -16, nullptr},
      {"0o17", 15, nullptr},
      {"0O17", 15, nullptr},
      {"0b101", 5, nullptr},
      {"0B11", 3, nullptr},
      {"010", 8, nullptr},
      {"0_10", 8, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_ff_ff", 0xffff, nullptr},
      {"-0b1_0", -2, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", 0, range},
      {"-9223372036854775809", 0, range},
      {"18446744073709551616", 0, range},
      {"0x1_0000_0000_0000_0000", 0, range},
      {"99999999999999999999x", 0, range},  // overflow is seen before the bad digit
      {"", 0, syntax},
      {"abc", 0, syntax},
      {"08", 0, syntax},
      {"0x", 0, syntax},
      {"0b", 0, syntax},
      {"0b2", 0, syntax},
      {"0o8", 0, syntax},
      {"0x1g", 0, syntax},
      {"1__0", 0, syntax},
      {"_1", 0, syntax},
      {"1_", 0, syntax},
      {"0x_", 0, syntax},
      {"+-1", 0, syntax},
      {"-", 0, syntax},
      {" 1", 0, syntax},
      {"1.5", 0, syntax},
  };
  for (const auto& c : cases) {
    // As a separate argument, "-42" or an empty text reaches the flag as its value. The parsed
    // field is checked before any merging, where 0 would be replaced by the local port.
    const ParseResult r = parseOptions({"--p2p-port", c.text}, kSettings);
    if (c.failure == nullptr) {
      ASSERT_EQ(r.status, ParseStatus::ok) << c.text << " " << r.error;
      EXPECT_EQ(r.options.p2pPort, c.value) << c.text;
    } else {
      ASSERT_EQ(r.status, ParseStatus::error) << c.text;
      EXPECT_EQ(r.error, "invalid value " + goQuote(c.text) + " for flag -p2p-port" + c.failure);
    }
  }
}

TEST(GoQuote, EscapesLikeGo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"abc 123", R"("abc 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"中文 ok", "\"中文 ok\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},   // U+1F600
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},           // U+FFFD itself is printable
      {"\xff", R"("\xff")"},
      {"a\xe4\xb8", R"("a\xe4\xb8")"},                // truncated sequence
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xc2\x85\xc2\xa0", R"("\u0085\u00a0")"},
      {"\xe2\x80\xa8\xef\xbb\xbf", R"("\u2028\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},        // private use
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(goQuote(in), want) << want;
}

TEST(Usage, FullText) {
  const std::string want =
      "Tunnel Client vdev (IPv6/IPv4 P2P + Relay + HTTP-Port + TCP + Subdomain)\n"
      "\n"
      "用法:\n"
      "  ferrowyn-client --key YOUR_TOKEN --port 8080\n"
      "  ferrowyn-client -k YOUR_TOKEN -p 3000 -s srv.example:6639\n"
      "  ferrowyn-client -k YOUR_TOKEN -p 80 --no-p2p\n"
      "\n"
      "选项:\n"
      "  -daemon\n"
      "    \t以守护进程模式运行 (double-fork 保活，脱离终端)\n"
      "  -host string\n"
      "    \t本地服务地址 (default \"localhost\")\n"
      "  -http-port\n"
      "    \t启用 HTTP 独立端口模式\n"
      "  -k string\n"
      "    \t认证令牌 (必须)\n"
      "  -key string\n"
      "    \t认证令牌 (必须)\n"
      "  -no-p2p\n"
      "    \t禁用 P2P 直连，强制使用服务器中转模式\n"
      "  -p int\n"
      "    \t本地服务端口 (default 8080)\n"
      "  -p2p-port int\n"
      "    \tP2P 监听端口 (默认: 与本地端口相同)\n"
      "  -port int\n"
      "    \t本地服务端口 (default 8080)\n"
      "  -s string\n"
      "    \t服务器地址 (default \"srv.example:6639\")\n"
      "  -server string\n"
      "    \t服务器地址 (default \"srv.example:6639\")\n"
      "  -stop\n"
      "    \t停止守护进程 (通过 PID 文件)\n"
      "  -subdomain string\n"
      "    \t子域名前缀 (如: myagent -> http://myagent.example.net)\n"
      "  -tcp-default\n"
      "    \t设为非TLS同端口默认路由 (多设备共享端口时使用)\n"
      "  -tcp-ports string\n"
      "    \tTCP 转发端口，逗号分隔 (如: 22,3306)\n"
      "\n"
      "示例:\n"
      "  ferrowyn-client -k YOUR_TOKEN -p 8080 --tcp-ports 22       转发 SSH\n"
      "  ferrowyn-client -k YOUR_TOKEN -p 8080 --tcp-ports 22,3306  转发 SSH + MySQL\n"
      "  ferrowyn-client -k YOUR_TOKEN -p 8080 --http-port          HTTP 独立端口模式\n"
      "  ferrowyn-client -k YOUR_TOKEN -p 8080 --subdomain myagent  子域名模式（推荐）\n"
      "  ferrowyn-client -k TOKEN -p 80 --subdomain acer --tcp-ports 22 --tcp-default  SSH默认路由\n"
      "\n"
      "守护进程模式:\n"
      "  ferrowyn-client -k TOKEN -p 80 --daemon                  后台守护进程运行\n"
      "  ferrowyn-client --stop                                     停止守护进程\n"
      "\n"
      "P2P 模式 (默认启用):\n"
      "  优先级: IPv6 直连 > UPnP IPv4 > 服务器中转\n"
      "  --p2p-port  指定 P2P 监听端口 (默认与本地端口相同)\n"
      "  --no-p2p    强制禁用 P2P 直连，仅使用服务器中转\n";
  // The whole text is compared, so spacing, flag order and the final line feed all count. The
  // version gets a "v" in front, turning "dev" into "vdev".
  EXPECT_EQ(usageText(kSettings, "dev"), want);
  // A default that needs quoting is shown the way Go's %q writes it.
  EXPECT_NE(usageText({"a\"b", "d"}, "1").find("(default \"a\\\"b\")"), std::string::npos);
}

}  // namespace
}  // namespace ferrowyn
