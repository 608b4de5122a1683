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
// are re-joined with ", "), then, `withScript`, the interceptor script
// before the first "</head>", else before the first "</html>", else at the
// end. The two-argument form always adds the script.
std::string rewriteHTML(std::string_view body, std::string_view prefix);
std::string rewriteHTML(std::string_view body, std::string_view prefix, bool withScript);
// Style sheets and scripts: their own rules only; nothing is injected.
std::string rewriteCSS(std::string_view body, std::string_view prefix);
std::string rewriteJS(std::string_view body, std::string_view prefix);
// A script that starts a worker: the JS rules, and the worker prelude (the
// interceptor's network hooks, one line) in front of it, after a "#!" line
// and the directives that open it ("use strict" keeps its meaning).
std::string rewriteWorkerJS(std::string_view body, std::string_view prefix);

// What the rewriting makes of an answer's body, by its Content-Type.
enum class BodyType { none, html, css, js };
BodyType bodyTypeOf(std::string_view contentType);

// Whether an HTML answer is a document, which gets the interceptor script,
// or a fragment (a template or a piece of a page that a script fetches and
// inserts), which must not: a second root element breaks a template, and
// the script would run again each time one is inserted. The request's
// Sec-Fetch-Dest decides where the browser sent one (document, iframe,
// frame, embed and object are documents); otherwise the body does (a
// doctype, <html>, <head> or <body> before anything but white space and
// comments).
bool isHTMLDocument(std::string_view fetchDest, std::string_view body);
// Whether the browser asked for a script to start a worker, shared worker
// or service worker (by Sec-Fetch-Dest).
bool startsWorker(std::string_view fetchDest);
// The body rewritten as its type and the request's Sec-Fetch-Dest ask:
// HTML (with the script only for a document), CSS, JS (with the prelude
// when it starts a worker); another type comes back unchanged.
std::string rewriteAnswerBody(BodyType type, std::string_view fetchDest, std::string_view body,
                              std::string_view prefix);

// A "Service-Worker-Allowed" value that begins with "/" gets the prefix in
// front, like the scope that the interceptor gives a service worker.
void rewriteServiceWorkerScope(HeaderMap& headers, std::string_view prefix);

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
// The same script's text alone, on one line, for the top of a worker.
std::string_view workerPrelude();

}  // namespace ferrowyn
