/*
 * Turns the command line into the values the client runs with, and builds the usage text.
 * parseOptions looks each option name up in a table that pairs it with a member of Options; the
 * type of that member decides how the value is read. The usage listing comes from the same table
 * and the same defaults, so a new table entry is both parsed and listed. effectiveOptions then
 * merges short and long names by comparing them with their defaults, so it needs the settings that
 * parseOptions was given. The number and text helpers keep accepted values and quoted error values
 * in line with Go's rules.
 */
#include "cmd/options.h"

#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ferrowyn {
namespace {

// The member an option writes to; its type gives the option's kind
// (text, integer or switch).
using Target = std::variant<std::string Options::*, int64_t Options::*, bool Options::*>;

// One row of the option table. The name views a string literal, while the help text is owned
// because one entry is put together at run time.
struct OptionDef {
  std::string_view name;
  Target target;
  std::string help;
};

// Kept in byte order of the names: the usage listing follows this order.
std::vector<OptionDef> optionTable(const OptionSettings& settings) {
  // Built anew on each call, since the subdomain help contains the configured domain. Short and
  // long names are separate rows with separate members, so neither overwrites the other during
  // parsing.
  return {
      {"daemon", &Options::daemon, "以守护进程模式运行 (double-fork 保活，脱离终端)"},
      {"host", &Options::host, "本地服务地址"},
      {"http-port", &Options::httpPort, "启用 HTTP 独立端口模式"},
      {"k", &Options::k, "认证令牌 (必须)"},
      {"key", &Options::key, "认证令牌 (必须)"},
      {"no-p2p", &Options::noP2P, "禁用 P2P 直连，强制使用服务器中转模式"},
      {"p", &Options::p, "本地服务端口"},
      {"p2p-port", &Options::p2pPort, "P2P 监听端口 (默认: 与本地端口相同)"},
      {"port", &Options::port, "本地服务端口"},
      {"s", &Options::s, "服务器地址"},
      {"server", &Options::server, "服务器地址"},
      {"stop", &Options::stop, "停止守护进程 (通过 PID 文件)"},
      {"subdomain", &Options::subdomain,
       "子域名前缀 (如: myagent -> http://myagent." + settings.tunnelDomain + ")"},
      {"tcp-default", &Options::tcpDefault, "设为非TLS同端口默认路由 (多设备共享端口时使用)"},
      {"tcp-ports", &Options::tcpPorts, "TCP 转发端口，逗号分隔 (如: 22,3306)"},
  };
}

// Must equal the initializers of those two members: effectiveOptions takes a port that still has
// this value as not given.
constexpr int64_t kDefaultLocalPort = 8080;  // Options::p and Options::port

// Starting point for parsing and source of the defaults in the usage listing. Both server names
// start with the same value, which lets effectiveOptions see which of them was changed.
Options defaultOptions(const OptionSettings& settings) {
  Options o;
  o.s = o.server = settings.defaultServer;
  return o;
}

// The result points into the table, so the table must outlive it. Null means an unknown name,
// which parseOptions still checks for a help request.
const OptionDef* findOption(const std::vector<OptionDef>& table, std::string_view name) {
  for (const auto& def : table) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// strconv.ParseBool
std::optional<bool> parseBool(std::string_view v) {
  // Exact spellings only: "yes", "tRUE" and the empty value of "-daemon=" give nullopt, which
  // parseOptions reports as an error.
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

// Kept apart because parseOptions ends its message with "value out of range" for one and "parse
// error" for the other.
enum class NumError { none, syntax, range };

// Sets bit 0x20, which turns 'A' into 'a' but also alters characters that are not letters. Use the
// result for comparing with letters, not as text.
constexpr unsigned char lower(unsigned char c) { return c | ('x' - 'X'); }

// Go's rule for digit-separating underscores: only between digits, or between
// a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  // Checks underscores only; parseUint has already checked the digits. "1_000" and "0x_1" pass,
  // the latter because the prefix counts as a digit, while "_1", "1__0" and "1_" fail.
  for (; i < s.size(); ++i) {
    const unsigned char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64)
NumError parseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return NumError::syntax;
  // The underscore check at the end needs the base prefix that is cut off below.
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it. "0x" therefore falls to octal, where 'x' is no
    // valid digit, and a lone "0" leaves no digits and yields 0.
    switch (s.size() >= 3 ? lower(s[1]) : 0) {
      case 'b': base = 2; s.remove_prefix(2); break;
      case 'o': base = 8; s.remove_prefix(2); break;
      case 'x': base = 16; s.remove_prefix(2); break;
      default: base = 8; s.remove_prefix(1); break;  // a bare leading 0 means octal
    }
  }
  // The smallest n for which n * base no longer fits. For base 10 it is 1844674407370955162: ten
  // times that is 18446744073709551620, just above the 64-bit maximum ending in 615.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const unsigned char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = lower(c) - 'a' + 10;
    } else {
      return NumError::syntax;
    }
    // Letters up to 'z' were given values up to 35, so this one test rejects "9" in octal and "g"
    // in hexadecimal alike.
    if (digit >= base) return NumError::syntax;
    if (n >= cutoff) return NumError::range;
    n *= base;
    const uint64_t next = n + digit;
    // The product fits but the added digit may still wrap around: 18446744073709551616 passes the
    // cutoff test, then its last digit 6 wraps the sum to 0.
    if (next < n) return NumError::range;
    n = next;
  }
  if (underscores && !underscoreOK(whole)) return NumError::syntax;
  out = n;
  return NumError::none;
}

// strconv.ParseInt(s, 0, 64)
NumError parseInt(std::string_view s, int64_t& out) {
  // On failure `out` keeps its old value, so a rejected number leaves the option as it was.
  if (s.empty()) return NumError::syntax;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  if (const NumError err = parseUint(s, magnitude); err != NumError::none) return err;
  // The negative side reaches one further: -9223372036854775808 is accepted, +9223372036854775808
  // is out of range.
  constexpr uint64_t limit = uint64_t{1} << 63;
  if (negative ? magnitude > limit : magnitude >= limit) return NumError::range;
  // Negating while still unsigned avoids signed overflow for the lowest value, whose magnitude has
  // no positive int64_t.
  out = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
  return NumError::none;
}

// Decodes the UTF-8 sequence at the start of s (non-empty) with Go's rules:
// no overlong forms, no surrogates, nothing above U+10FFFF. Returns its length,
// or 0 when the first byte does not start a valid sequence.
size_t decodeRune(std::string_view s, char32_t& rune) {
  const unsigned char first = s[0];
  if (first < 0x80) {
    rune = first;
    return 1;
  }
  size_t length;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // Bytes 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin overlong forms.
  if (first < 0xC2) {
    return 0;
  } else if (first < 0xE0) {
    length = 2;
    rune = first & 0x1F;
  } else if (first < 0xF0) {
    length = 3;
    rune = first & 0x0F;
    // The narrowed second byte does the strict checks: 0xE0 and 0xF0 would otherwise admit
    // overlong forms, 0xED surrogates, and 0xF4 values above U+10FFFF.
    if (first == 0xE0) lo = 0xA0;
    if (first == 0xED) hi = 0x9F;
  } else if (first < 0xF5) {
    length = 4;
    rune = first & 0x07;
    if (first == 0xF0) lo = 0x90;
    if (first == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char c = s[i];
    if (c < lo || c > hi) return 0;
    // The narrowed range holds for the second byte only; later ones may be any continuation byte.
    // Each adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
    lo = 0x80;
    hi = 0xBF;
    rune = (rune << 6) | (c & 0x3F);
  }
  return length;
}

// Non-ASCII characters Go does not print as they are: controls, format
// characters, spaces other than U+0020, separators and private use.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  static constexpr std::pair<char32_t, char32_t> kHidden[] = {
      {0x80, 0xA0},     {0xAD, 0xAD},       {0x61C, 0x61C},   {0x1680, 0x1680},
      {0x180E, 0x180E}, {0x2000, 0x200F},   {0x2028, 0x202F}, {0x205F, 0x206F},
      {0x3000, 0x3000}, {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB},
      {0xFFFE, 0xFFFF}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // Both ends of a range are included.
  for (const auto& [from, to] : kHidden) {
    if (r >= from && r <= to) return false;
  }
  return true;
}

// Writes exactly `digits` digits, highest first, padded with zeros: 7 with two digits gives "07".
// Higher bits of the value are dropped.
void appendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    char32_t r;
    const size_t length = decodeRune(s, r);
    if (length == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      // Only the one bad byte is dropped, so decoding resumes at the next byte and a valid
      // character after it survives.
      s.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = s.substr(0, length);
    s.remove_prefix(length);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrint(r)) {
      out += bytes;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x80) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

// Reads left to right, so a repeated option keeps its last value. The first error or help request
// ends parsing; arguments after the stopping point are ignored without an error.
ParseResult parseOptions(const std::vector<std::string>& args, const OptionSettings& settings) {
  const auto table = optionTable(settings);
  ParseResult result;
  result.options = defaultOptions(settings);
  auto fail = [&result](std::string message) {
    result.status = ParseStatus::error;
    result.error = std::move(message);
    return result;
  };

  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option, or "-"
    const size_t hyphens = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string_view name = std::string_view(arg).substr(hyphens);
    // Catches "---x", "-=x" and "--=x"; a plain "--" has already ended the loop.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    std::optional<std::string_view> value;
    // Splits at the first '=', so a value may itself contain one. "-host=" gives an empty value,
    // which differs from no value.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionDef* def = findOption(table, name);
    if (def == nullptr) {
      // Looked up after the table, so a table entry named "h" or "help" would take precedence.
      if (name == "h" || name == "help") {
        result.status = ParseStatus::help;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    // A switch never takes the next argument: in "-daemon false" the switch turns on, and "false"
    // ends parsing as a non-option.
    if (const auto* member = std::get_if<bool Options::*>(&def->target)) {
      bool on = true;
      if (value) {
        const auto parsed = parseBool(*value);
        if (!parsed) {
          return fail("invalid boolean value " + goQuote(*value) + " for -" + std::string(name) +
                      ": parse error");
        }
        on = *parsed;
      }
      result.options.*(*member) = on;
      continue;
    }

    if (!value) {
      // i already points past the option. The next argument is taken even if it starts with a
      // hyphen: "-k --stop" sets the key to "--stop".
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    if (const auto* member = std::get_if<std::string Options::*>(&def->target)) {
      result.options.*(*member) = std::string(*value);
    } else {
      // Text and switches are handled above, so the integer member is the one left and std::get
      // cannot throw.
      const NumError err = parseInt(*value, result.options.*std::get<int64_t Options::*>(def->target));
      if (err != NumError::none) {
        return fail("invalid value " + goQuote(*value) + " for flag -" + std::string(name) +
                    (err == NumError::range ? ": value out of range" : ": parse error"));
      }
    }
  }
  return result;
}

// Ends each option's line with a default only if it is neither empty nor zero: "-p int" shows
// "(default 8080)", "-p2p-port int" shows none.
std::string usageText(const OptionSettings& settings, std::string_view version) {
  const std::string& server = settings.defaultServer;
  std::string out;
  out += "Tunnel Client v" + std::string(version) +
         " (IPv6/IPv4 P2P + Relay + HTTP-Port + TCP + Subdomain)\n\n";
  out += "用法:\n";
  out += "  ferrowyn-client --key YOUR_TOKEN --port 8080\n";
  out += "  ferrowyn-client -k YOUR_TOKEN -p 3000 -s " + server + "\n";
  out += "  ferrowyn-client -k YOUR_TOKEN -p 80 --no-p2p\n\n";
  out += "选项:\n";

  const Options defaults = defaultOptions(settings);
  for (const auto& def : optionTable(settings)) {
    std::string kind, fallback;
    // The lambda is compiled once per member type. For a switch neither branch applies, so both
    // strings stay empty.
    std::visit(
        [&](auto member) {
          const auto& value = defaults.*member;
          using T = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            kind = " string";
            if (!value.empty()) fallback = " (default " + goQuote(value) + ")";
          } else if constexpr (std::is_same_v<T, int64_t>) {
            kind = " int";
            if (value != 0) fallback = " (default " + std::to_string(value) + ")";
          }
        },
        def.target);
    out += "  -" + std::string(def.name) + kind + "\n    \t" + def.help + fallback + "\n";
  }

  out += "\n示例:\n";
  out += "  ferrowyn-client -k YOUR_TOKEN -p 8080 --tcp-ports 22       转发 SSH\n";
  out += "  ferrowyn-client -k YOUR_TOKEN -p 8080 --tcp-ports 22,3306  转发 SSH + MySQL\n";
  out += "  ferrowyn-client -k YOUR_TOKEN -p 8080 --http-port          HTTP 独立端口模式\n";
  out += "  ferrowyn-client -k YOUR_TOKEN -p 8080 --subdomain myagent  子域名模式（推荐）\n";
  out += "  ferrowyn-client -k TOKEN -p 80 --subdomain acer --tcp-ports 22 --tcp-default  SSH默认路由\n\n";
  out += "守护进程模式:\n";
  out += "  ferrowyn-client -k TOKEN -p 80 --daemon                  后台守护进程运行\n";
  out += "  ferrowyn-client --stop                                     停止守护进程\n\n";
  out += "P2P 模式 (默认启用):\n";
  out += "  优先级: IPv6 直连 > UPnP IPv4 > 服务器中转\n";
  out += "  --p2p-port  指定 P2P 监听端口 (默认与本地端口相同)\n";
  out += "  --no-p2p    强制禁用 P2P 直连，仅使用服务器中转\n";
  return out;
}

// Merges the raw values. For the key the long name wins, then the short one, then the environment;
// for port and server the short name wins if it was changed.
EffectiveOptions effectiveOptions(const Options& o, const OptionSettings& settings,
                                  std::string_view environmentKey) {
  EffectiveOptions e;
  e.key = !o.key.empty() ? o.key : !o.k.empty() ? o.k : std::string(environmentKey);
  // The short names win unless they still hold their default.
  e.localPort = (o.p == kDefaultLocalPort && o.port != kDefaultLocalPort) ? o.port : o.p;
  // With -p 3000 --port 4000 the port above is 3000. With -p 8080 --port 4000 it is 4000, since an
  // explicit default looks like none. The server follows the same rule.
  e.server = (o.s == settings.defaultServer && o.server != settings.defaultServer) ? o.server : o.s;
  e.localHost = o.host;
  e.p2p = !o.noP2P;
  // Zero stands for "not given". The fallback is the merged local port, so this line must come
  // after localPort is set.
  e.p2pPort = o.p2pPort != 0 ? o.p2pPort : e.localPort;
  e.tcpPorts = o.tcpPorts;
  e.httpPortMode = o.httpPort;
  e.subdomain = o.subdomain;
  e.tcpDefault = o.tcpDefault;
  return e;
}

}  // namespace ferrowyn
