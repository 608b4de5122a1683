// Path-prefix rewriting of relayed responses: in relay mode visitors reach
// the local service under "/" + tunnel code, while its pages are written for
// the root path. These functions put the prefix in front of the root-relative
// URLs they recognise in HTML, CSS and JavaScript bodies and in the
// "Location" and "Set-Cookie" headers, and give every HTML page the
// interceptor script, which does the same inside the browser.
//
// Everything is text work with regular expressions (RE2, so matching time is
// linear and nothing recurses); no HTML, CSS or JavaScript is parsed.
//
// The prefix. Callers pass prefixForTunnelCode(tunnelCode). The tunnel code
// comes from the server and ends up inside attribute values, style sheets,
// scripts and headers, so it is percent-encoded down to letters, digits and
// "-_.~" first. The rewriters also protect themselves when handed a raw
// "/" + code: every byte of the code outside that set and "%" is
// percent-encoded before use ("%" is kept so that an encoded prefix passes
// unchanged). A prefix whose code is empty ("" or "/") rewrites nothing, as
// "/" + "/x" would make a scheme-relative URL that leaves the tunnel.
#pragma once

#include <re2/re2.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowyn {

// Response headers by canonical name, one value each (joined cookies are one
// entry).
using HeaderMap = std::map<std::string, std::string>;

// "/" followed by the tunnel code, every byte outside letters, digits and
// "-_.~" percent-encoded ("abc" gives "/abc", "a b" gives "/a%20b").
std::string prefixForTunnelCode(std::string_view code);

// One rewriting rule: each match of `pattern` becomes the text of its first
// group followed by `replacement`, which is inserted as it stands (nothing in
// it is read as a group reference). Every pattern ends with the "/" that
// begins a root-relative URL, and `replacement` is the prefix and "/", so the
// prefix lands in front of that "/". `what` names what the rule rewrites:
// "<img src>" for an element's URL attribute, "url(", "fetch(" and so on.
struct rewritePattern {
  std::unique_ptr<const re2::RE2> pattern;
  std::string replacement;
  std::string what;
};
using PatternList = std::vector<rewritePattern>;

// The rule lists for a prefix, in the order of application:
//   HTML: the URL attribute of an element, for <link href>, <script src>,
//         <img src>, <a href>, <iframe src>, <form action>, <source src>,
//         <video src>, <audio src>, <embed src>, <object data>, <input src>,
//         <area href>, <button formaction> and <track src>; then url(.
//   CSS:  url(, @import.
//   JS:   fetch(, new URL(, location.href =, location.assign(,
//         location.replace(, window.open(.
// The build functions compile them; the get functions
// return them from a process-wide cache per list, built once per prefix and
// holding at most 32 prefixes. A returned list stays valid for as long as it
// is held, whether or not the cache keeps it. Safe to call from any thread.
PatternList buildHTMLPatterns(std::string_view prefix);
PatternList buildCSSPatterns(std::string_view prefix);
PatternList buildJSPatterns(std::string_view prefix);
std::shared_ptr<const PatternList> getHTMLPatterns(std::string_view prefix);
std::shared_ptr<const PatternList> getCSSPatterns(std::string_view prefix);
std::shared_ptr<const PatternList> getJSPatterns(std::string_view prefix);

// An HTML body: the HTML rules, then every srcset and data-srcset value
// (each root-relative candidate that lacks the prefix gets it; candidates
// are re-joined with ", "), then the interceptor script before the first
// "</head>", else before the first "</html>", else at the end.
std::string rewriteHTML(std::string_view body, std::string_view prefix);
// Style sheets and scripts: their own rules only; nothing is injected.
std::string rewriteCSS(std::string_view body, std::string_view prefix);
std::string rewriteJS(std::string_view body, std::string_view prefix);

// A "Location" value that begins with "/" gets the prefix in front.
void rewriteRedirectHeaders(HeaderMap& headers, std::string_view prefix);
// Every Path attribute of one Set-Cookie value, or of several joined with
// ", ", whose path begins with "/" gets the prefix in front ("Path=/" becomes
// "Path=/abc/", "path=/app" "path=/abc/app"): a cookie left at a path
// outside the prefix would reach the other tunnels of the same host.
std::string rewriteCookiePaths(std::string_view setCookie, std::string_view prefix);
// rewriteCookiePaths on the "Set-Cookie" entry. Returns `headers`.
HeaderMap& rewriteCookieHeaders(HeaderMap& headers, std::string_view prefix);

// The interceptor script as built in, one <script> element with the
// placeholder "__TUNNEL_CODE__" where the tunnel code goes.
std::string_view interceptorScript();

}  // namespace ferrowyn
