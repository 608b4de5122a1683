// A plain model of the path-prefix rewriters (forwarding/rewrite.h), kept
// as simple as possible so that the fast ones can be checked against it:
// every rule of the lists that getHTMLPatterns, getCSSPatterns and
// getJSPatterns give is applied with RE2::GlobalReplace, one rule after the
// other, each over the whole result of the one before; then, for HTML,
// every srcset value is rewritten, its matches found by a search over the
// whole text; then the interceptor script goes in.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "forwarding/rewrite.h"

namespace ferrowyn::reference {

// Each rule's matches replaced by group 1 and the rule's replacement.
inline std::string applyRules(std::string text, const PatternList& rules) {
  for (const rewritePattern& rule : rules) {
    std::string rewrite = "\\1";
    for (const char c : rule.replacement) {
      if (c == '\\') rewrite += '\\';  // taken as it stands
      rewrite += c;
    }
    RE2::GlobalReplace(&text, *rule.pattern, rewrite);
  }
  return text;
}

// The prefix that a list puts in ("/" and the code): its replacement
// without the final "/".
inline std::string prefixOf(const PatternList& rules) {
  const std::string& r = rules.front().replacement;
  return r.substr(0, r.size() - 1);
}

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A srcset value: split at ",", each piece trimmed and dropped when empty,
// its URL (up to the first space) prefixed when root-relative and not
// prefixed yet; the pieces joined with ", ".
inline std::string srcsetValue(std::string_view value, const std::string& prefix) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t comma = value.find(',', start);
    const size_t end = comma == std::string_view::npos ? value.size() : comma;
    std::string_view piece = value.substr(start, end - start);
    while (!piece.empty() && isSpace(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && isSpace(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) {
      if (!out.empty()) out += ", ";
      const size_t space = piece.find(' ');
      const std::string_view url = piece.substr(0, space);
      const bool prefixed = url.size() > prefix.size() && url.starts_with(prefix) && url[prefix.size()] == '/';
      if (url.starts_with('/') && !prefixed) out += prefix;
      out += url;
      if (space != std::string_view::npos && space + 1 < piece.size()) {
        out += ' ';
        out += piece.substr(space + 1);
      }
    }
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

inline std::string rewriteSrcsets(const std::string& text, const std::string& prefix) {
  static const RE2 srcset(R"re((?i)((?:srcset|data-srcset)\s*=\s*["'])([^"']*)(["']))re", [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }());
  const re2::StringPiece in(text);
  re2::StringPiece g[4];
  std::string out;
  size_t pos = 0;
  while (srcset.Match(in, pos, in.size(), RE2::UNANCHORED, g, 4)) {
    out.append(text, pos, g[0].data() - text.data() - pos);
    out.append(g[1].data(), g[1].size());
    out += srcsetValue(std::string_view(g[2].data(), g[2].size()), prefix);
    out.append(g[3].data(), g[3].size());
    pos = g[0].data() + g[0].size() - text.data();  // no match is empty
  }
  out.append(text, pos);
  return out;
}

inline std::string rewriteHTML(std::string_view body, std::string_view prefix) {
  const auto rules = getHTMLPatterns(prefix);
  const std::string p = prefixOf(*rules);
  if (p == "/") return std::string(body);
  std::string text = rewriteSrcsets(applyRules(std::string(body), *rules), p);
  std::string script(interceptorScript());
  const std::string placeholder = "__TUNNEL_CODE__";
  for (size_t at = 0; (at = script.find(placeholder, at)) != std::string::npos; at += p.size() - 1)
    script.replace(at, placeholder.size(), p.substr(1));
  for (const std::string tag : {"</head>", "</html>"}) {
    const size_t at = text.find(tag);
    if (at != std::string::npos) return text.insert(at, script + "\n");
  }
  return text + script;
}

inline std::string rewriteCSS(std::string_view body, std::string_view prefix) {
  const auto rules = getCSSPatterns(prefix);
  if (prefixOf(*rules) == "/") return std::string(body);
  return applyRules(std::string(body), *rules);
}

inline std::string rewriteJS(std::string_view body, std::string_view prefix) {
  const auto rules = getJSPatterns(prefix);
  if (prefixOf(*rules) == "/") return std::string(body);
  return applyRules(std::string(body), *rules);
}

}  // namespace ferrowyn::reference
