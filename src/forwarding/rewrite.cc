#include "forwarding/rewrite.h"

#include <mutex>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "base/text_util.h"

namespace ferrowyn {
namespace {

using re2::RE2;

// Bodies are bytes, read as UTF-8 where they are valid. RE2 in UTF-8 mode
// never lets a negated class match a byte that is not valid UTF-8, so one
// such byte inside a tag would hide the whole tag. Latin-1 mode reads every
// byte as one character: negated classes match any byte, and since every
// literal of the rules is ASCII, a match can neither start nor end inside a
// multibyte character, which is carried through untouched. "(?i)" then folds
// only ASCII letters (and Latin-1 ones, which no rule contains): a Kelvin
// sign does not stand in for "k", nor a long s for "s", which suits HTML,
// whose tag and attribute names are case-insensitive in ASCII only.
// RE2's default leftmost-first semantics give the match a backtracking
// engine would find first, lazy "*?" included.
RE2::Options dialect() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

std::unique_ptr<const RE2> compile(const std::string& expr) {
  auto re = std::make_unique<const RE2>(expr, dialect());
  if (!re->ok()) throw std::logic_error("rewrite rule does not compile: " + expr + ": " + re->error());
  return re;
}

// The rules, each named by what it rewrites. Every expression's first group
// is the text before the "/" that begins the root-relative URL.
struct Rule {
  std::string_view what;  // as messages and tests name the rule
  std::string_view expr;
};

// Shared by HTML and CSS: url( references, quoted or not (case-sensitive).
constexpr Rule kCssUrl{"url(", R"re((url\(\s*["']?\s*)/)re"};
constexpr Rule kCssImport{"@import", R"re((@import\s+["'])/)re"};

// The HTML element rules: the attribute of an element that holds a URL, as
// "<tag attr>". Each rewrites the first such attribute (lazily, so data-src
// before src counts) of every matching tag.
struct ElementAttribute {
  std::string_view tag;
  std::string_view attr;
};
constexpr ElementAttribute kLinkHref{"link", "href"};
constexpr ElementAttribute kScriptSrc{"script", "src"};
constexpr ElementAttribute kImgSrc{"img", "src"};
constexpr ElementAttribute kAnchorHref{"a", "href"};
constexpr ElementAttribute kIframeSrc{"iframe", "src"};
constexpr ElementAttribute kFormAction{"form", "action"};
constexpr ElementAttribute kSourceSrc{"source", "src"};
constexpr ElementAttribute kVideoSrc{"video", "src"};
constexpr ElementAttribute kAudioSrc{"audio", "src"};
constexpr ElementAttribute kEmbedSrc{"embed", "src"};
constexpr ElementAttribute kObjectData{"object", "data"};
constexpr ElementAttribute kInputSrc{"input", "src"};
constexpr ElementAttribute kAreaHref{"area", "href"};
constexpr ElementAttribute kButtonFormaction{"button", "formaction"};
constexpr ElementAttribute kTrackSrc{"track", "src"};

// In the order of application; the HTML list ends with kCssUrl.
constexpr ElementAttribute htmlURLAttributes[] = {
    kLinkHref,  kScriptSrc, kImgSrc,   kAnchorHref, kIframeSrc, kFormAction,       kSourceSrc, kVideoSrc,
    kAudioSrc,  kEmbedSrc,  kObjectData, kInputSrc, kAreaHref,  kButtonFormaction, kTrackSrc,
};

constexpr Rule cssRules[] = {kCssUrl, kCssImport};

// Strings handed to the calls and assignments that load or open a URL.
constexpr Rule kFetch{"fetch(", R"re((fetch\s*\(\s*['"])/)re"};
constexpr Rule kNewUrl{"new URL(", R"re((new\s+URL\s*\(\s*['"])/)re"};
constexpr Rule kLocationHref{"location.href =", R"re((location\.href\s*=\s*['"])/)re"};
constexpr Rule kLocationAssign{"location.assign(", R"re((location\.assign\s*\(\s*['"])/)re"};
constexpr Rule kLocationReplace{"location.replace(", R"re((location\.replace\s*\(\s*['"])/)re"};
constexpr Rule kWindowOpen{"window.open(", R"re((window\.open\s*\(\s*['"])/)re"};

constexpr Rule jsRules[] = {kFetch, kNewUrl, kLocationHref, kLocationAssign, kLocationReplace, kWindowOpen};

// srcset and data-srcset: name, "=" and opening quote; the value; the
// closing quote.
const RE2& srcsetPattern() {
  static const std::unique_ptr<const RE2> re =
      compile(R"re((?i)((?:srcset|data-srcset)\s*=\s*["'])([^"']*)(["']))re");
  return *re;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Appends `code` with every byte outside the unreserved set (and "%" unless
// `keepPercent`) written as %XX.
void appendEncoded(std::string& out, std::string_view code, bool keepPercent) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const unsigned char c : code) {
    if (unreserved(c) || (keepPercent && c == '%')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
}

// The prefix as the rewriters use it: "/" and the code, with whatever in the
// code could leave a quoted attribute, a style sheet, a script string or a
// header value percent-encoded. The output of prefixForTunnelCode passes
// unchanged, so nothing is encoded twice.
std::string safePrefix(std::string_view prefix) {
  if (prefix.starts_with('/')) prefix.remove_prefix(1);
  std::string out = "/";
  appendEncoded(out, prefix, true);
  return out;
}

// Only a non-empty code rewrites anything.
bool rewrites(const std::string& safe) { return safe.size() > 1; }

bool hasPrefix(std::string_view url, std::string_view prefix) {
  return url.size() > prefix.size() && url.starts_with(prefix) && url[prefix.size()] == '/';
}

// The text of one body through its replace-all passes. Each pass reads the
// result of the one before and writes a new text; the two buffers trade
// places, so a long body costs two allocations however many passes change
// it, and a pass that matches nothing copies nothing.
class Passes {
 public:
  explicit Passes(std::string_view body) : text_(body) {}

  // Replaces, left to right, every non-overlapping match of `re` by what
  // `emit(out, groups)` appends; the text between matches is copied.
  template <int NGroups, class Emit>
  void replaceAll(const RE2& re, Emit&& emit) {
    const re2::StringPiece in(text_.data(), text_.size());
    re2::StringPiece groups[NGroups];
    size_t pos = 0;     // where the next search starts
    size_t copied = 0;  // `in` before this is in `out`
    bool any = false;
    while (pos <= in.size() && re.Match(in, pos, in.size(), RE2::UNANCHORED, groups, NGroups)) {
      if (!any) {
        // Room for the prefixes of this pass and a few more, so the buffers
        // are not grown again pass after pass.
        spare_.clear();
        if (spare_.capacity() < in.size() + in.size() / 16) spare_.reserve(in.size() + in.size() / 4);
        any = true;
      }
      const size_t start = groups[0].data() - in.data();
      const size_t end = start + groups[0].size();
      spare_.append(in.data() + copied, start - copied);
      emit(spare_, groups);
      copied = end;
      pos = end;
      if (start == end) {  // an empty match: step over one byte (no rule matches empty)
        if (end < in.size()) spare_.push_back(in[end]);
        copied = ++pos;
      }
    }
    if (!any) return;
    if (copied < in.size()) spare_.append(in.data() + copied, in.size() - copied);
    owned_.swap(spare_);
    text_ = owned_;
  }

  void applyRules(const PatternList& rules) {
    for (const rewritePattern& rule : rules) {
      replaceAll<2>(*rule.pattern, [&](std::string& out, const re2::StringPiece* g) {
        out.append(g[1].data(), g[1].size());
        out += rule.replacement;
      });
    }
  }

  std::string take() && {
    if (text_.data() != owned_.data()) return std::string(text_);
    return std::move(owned_);
  }

 private:
  std::string_view text_;  // the body, or owned_ once a pass has changed it
  std::string owned_;
  std::string spare_;
};

bool isTrimmedSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isTrimmedSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isTrimmedSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A srcset value: candidates split at ",", trimmed, empty ones dropped; each
// is a URL and, after its first space, a descriptor kept as it is. A
// root-relative URL without the prefix gets it. Candidates are joined with
// ", " whether or not anything changed.
void appendSrcset(std::string& out, std::string_view value, std::string_view prefix) {
  bool first = true;
  for (size_t start = 0;;) {
    const size_t comma = value.find(',', start);
    const std::string_view piece =
        trimSpace(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      const size_t space = piece.find(' ');
      const std::string_view url = piece.substr(0, space);
      if (!first) out += ", ";
      first = false;
      if (url.starts_with('/') && !hasPrefix(url, prefix)) out += prefix;
      out += url;
      if (space != std::string_view::npos && space + 1 < piece.size()) {
        out += ' ';
        out += piece.substr(space + 1);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

// The interceptor script for a tunnel code.
std::string makeScript(std::string_view code) {
  static constexpr std::string_view placeholder = "__TUNNEL_CODE__";
  const std::string_view tmpl = interceptorScript();
  std::string script;
  script.reserve(tmpl.size());
  for (size_t start = 0;;) {
    const size_t at = tmpl.find(placeholder, start);
    if (at == std::string_view::npos) {
      script += tmpl.substr(start);
      return script;
    }
    script += tmpl.substr(start, at - start);
    script += code;
    start = at + placeholder.size();
  }
}

// Before the first "</head>", else before the first "</html>" (each looked
// for in lower case only), else at the end.
void insertScript(std::string& text, std::string_view script) {
  size_t at = text.find("</head>");
  if (at == std::string::npos) at = text.find("</html>");
  if (at == std::string::npos) {
    text += script;
    return;
  }
  std::string inserted;
  inserted.reserve(script.size() + 1);
  inserted += script;
  inserted += '\n';
  text.insert(at, inserted);
}

// A rule with its expression made.
struct BuiltRule {
  std::string what;
  std::string expr;
};

PatternList buildList(std::string_view prefix, const std::vector<BuiltRule>& rules) {
  const std::string replacement = safePrefix(prefix) + "/";
  PatternList list;
  list.reserve(rules.size());
  for (const BuiltRule& r : rules) list.push_back({compile(r.expr), replacement, r.what});
  return list;
}

std::vector<BuiltRule> fromRules(std::span<const Rule> rules) {
  std::vector<BuiltRule> out;
  for (const Rule& r : rules) out.push_back({std::string(r.what), std::string(r.expr)});
  return out;
}

// The three caches of rule lists by (safe) prefix, guarded by one lock that
// is held while a missing list is built, so each is built once per prefix.
using PatternCache = std::unordered_map<std::string, std::shared_ptr<const PatternList>>;
constexpr size_t maxCachedPrefixes = 32;
std::mutex patternCacheMutex;
PatternCache htmlPatternCache;
PatternCache cssPatternCache;
PatternCache jsPatternCache;

std::shared_ptr<const PatternList> getPatterns(PatternCache& cache, PatternList (*build)(std::string_view),
                                               std::string_view prefix) {
  std::string key = safePrefix(prefix);
  std::lock_guard lock(patternCacheMutex);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto list = std::make_shared<const PatternList>(build(key));
  cache.emplace(key, list);
  if (cache.size() > maxCachedPrefixes) {
    // The cache keeps no order of use or age: any entry but the new one goes.
    auto victim = cache.begin();
    if (victim->first == key) ++victim;
    cache.erase(victim);
  }
  return list;
}

}  // namespace

std::string prefixForTunnelCode(std::string_view code) {
  std::string out = "/";
  appendEncoded(out, code, false);
  return out;
}

PatternList buildHTMLPatterns(std::string_view prefix) {
  std::vector<BuiltRule> rules;
  for (const auto& [tag, attr] : htmlURLAttributes) {
    rules.push_back({"<" + std::string(tag) + " " + std::string(attr) + ">",
                     "(?i)(<" + std::string(tag) + R"re(\s[^>]*?)re" + std::string(attr) + R"re(\s*=\s*["'])/)re"});
  }
  rules.push_back({std::string(kCssUrl.what), std::string(kCssUrl.expr)});
  return buildList(prefix, rules);
}

PatternList buildCSSPatterns(std::string_view prefix) {
  return buildList(prefix, fromRules(cssRules));
}

PatternList buildJSPatterns(std::string_view prefix) {
  return buildList(prefix, fromRules(jsRules));
}

std::shared_ptr<const PatternList> getHTMLPatterns(std::string_view prefix) {
  return getPatterns(htmlPatternCache, buildHTMLPatterns, prefix);
}

std::shared_ptr<const PatternList> getCSSPatterns(std::string_view prefix) {
  return getPatterns(cssPatternCache, buildCSSPatterns, prefix);
}

std::shared_ptr<const PatternList> getJSPatterns(std::string_view prefix) {
  return getPatterns(jsPatternCache, buildJSPatterns, prefix);
}

std::string rewriteHTML(std::string_view body, std::string_view prefix) {
  const std::string safe = safePrefix(prefix);
  if (!rewrites(safe)) return std::string(body);
  Passes passes(body);
  passes.applyRules(*getHTMLPatterns(safe));
  passes.replaceAll<4>(srcsetPattern(), [&](std::string& out, const re2::StringPiece* g) {
    out.append(g[1].data(), g[1].size());
    appendSrcset(out, std::string_view(g[2].data(), g[2].size()), safe);
    out.append(g[3].data(), g[3].size());
  });
  std::string text = std::move(passes).take();
  insertScript(text, makeScript(std::string_view(safe).substr(1)));
  return text;
}

std::string rewriteCSS(std::string_view body, std::string_view prefix) {
  const std::string safe = safePrefix(prefix);
  if (!rewrites(safe)) return std::string(body);
  Passes passes(body);
  passes.applyRules(*getCSSPatterns(safe));
  return std::move(passes).take();
}

std::string rewriteJS(std::string_view body, std::string_view prefix) {
  const std::string safe = safePrefix(prefix);
  if (!rewrites(safe)) return std::string(body);
  Passes passes(body);
  passes.applyRules(*getJSPatterns(safe));
  return std::move(passes).take();
}

void rewriteRedirectHeaders(HeaderMap& headers, std::string_view prefix) {
  const auto it = headers.find("Location");
  if (it == headers.end() || !it->second.starts_with('/')) return;
  const std::string safe = safePrefix(prefix);
  if (rewrites(safe)) it->second.insert(0, safe);
}

std::string rewriteCookiePaths(std::string_view setCookie, std::string_view prefix) {
  const std::string safe = safePrefix(prefix);
  std::string out(setCookie);
  if (!rewrites(safe)) return out;
  // Attributes follow a ";". A cookie's own name=value comes first (or after
  // the ", " that joins two cookies), so a cookie named "Path" is left alone.
  for (size_t at = out.find(';'); at != std::string::npos; at = out.find(';', at + 1)) {
    size_t i = at + 1;
    while (i < out.size() && (out[i] == ' ' || out[i] == '\t')) ++i;
    if (out.size() - i < 4 || !equalsIgnoreCase(std::string_view(out).substr(i, 4), "path")) continue;
    i += 4;
    while (i < out.size() && (out[i] == ' ' || out[i] == '\t')) ++i;
    if (i >= out.size() || out[i] != '=') continue;
    ++i;
    while (i < out.size() && (out[i] == ' ' || out[i] == '\t')) ++i;
    if (i < out.size() && out[i] == '/') out.insert(i, safe);
  }
  return out;
}

HeaderMap& rewriteCookieHeaders(HeaderMap& headers, std::string_view prefix) {
  const auto it = headers.find("Set-Cookie");
  if (it != headers.end()) it->second = rewriteCookiePaths(it->second, prefix);
  return headers;
}

}  // namespace ferrowyn
