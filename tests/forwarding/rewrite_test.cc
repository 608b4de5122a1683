#include "forwarding/rewrite.h"
#include "base/text_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ferrowyn {
namespace {

using namespace std::string_literals;

struct Case {
  std::string in;
  std::string want;
};

// The script as built in, with the tunnel code filled in.
std::string fill(std::string_view tmpl, const std::string& code) {
  std::string s(tmpl);
  const std::string placeholder = "__TUNNEL_CODE__";
  for (size_t at = 0; (at = s.find(placeholder, at)) != std::string::npos; at += code.size()) {
    s.replace(at, placeholder.size(), code);
  }
  return s;
}
std::string scriptFor(const std::string& code) { return fill(interceptorScript(), code); }

// rewriteHTML for /abc on a fragment (no closing tag), where the script goes
// at the very end.
void expectHTML(const std::vector<Case>& cases) {
  const std::string script = scriptFor("abc");
  for (const Case& c : cases) EXPECT_EQ(rewriteHTML(c.in, "/abc"), c.want + script) << c.in;
}

TEST(RewriteHTML, EachElementAttributeGetsThePrefix) {
  expectHTML({
      {R"(<link rel="stylesheet" href="/s.css">)", R"(<link rel="stylesheet" href="/abc/s.css">)"},
      {R"(<script src="/app.js"></script>)", R"(<script src="/abc/app.js"></script>)"},
      {R"(<img src="/i.png">)", R"(<img src="/abc/i.png">)"},
      {R"(<a href="/docs">)", R"(<a href="/abc/docs">)"},
      {R"(<iframe src="/f">)", R"(<iframe src="/abc/f">)"},
      {R"(<form method="post" action="/login">)", R"(<form method="post" action="/abc/login">)"},
      {R"(<source src="/v.webm">)", R"(<source src="/abc/v.webm">)"},
      {R"(<video src="/v.mp4">)", R"(<video src="/abc/v.mp4">)"},
      {R"(<audio src="/a.ogg">)", R"(<audio src="/abc/a.ogg">)"},
      {R"(<embed src="/e.swf">)", R"(<embed src="/abc/e.swf">)"},
      {R"(<object data="/o.svg">)", R"(<object data="/abc/o.svg">)"},
      {R"(<input type="image" src="/b.png">)", R"(<input type="image" src="/abc/b.png">)"},
      {R"(<area shape="rect" href="/m">)", R"(<area shape="rect" href="/abc/m">)"},
      {R"(<button formaction="/go">)", R"(<button formaction="/abc/go">)"},
      {R"(<track src="/t.vtt">)", R"(<track src="/abc/t.vtt">)"},
      // The url( rule: anywhere in the page, style attributes and elements.
      {R"~(<div style="background:url(/bg.png)">)~", R"~(<div style="background:url(/abc/bg.png)">)~"},
      {"<style>p{background:url( \"/x.png\" )}</style>", "<style>p{background:url( \"/abc/x.png\" )}</style>"},
  });
}

TEST(RewriteHTML, WhatTheRulesRecognise) {
  expectHTML({
      {R"(<a href='/docs'>)", R"(<a href='/abc/docs'>)"},
      {R"(<A HREF="/docs">)", R"(<A HREF="/abc/docs">)"},
      {R"(<LiNk HrEf="/s.css">)", R"(<LiNk HrEf="/abc/s.css">)"},
      {"<a\n  class=\"x\"\r\n  href = \t'/y'>", "<a\n  class=\"x\"\r\n  href = \t'/abc/y'>"},
      // Not root-relative, unquoted, or not the element the rule names.
      {R"(<a href="docs">)", R"(<a href="docs">)"},
      {R"(<a href="https://example.com/docs">)", R"(<a href="https://example.com/docs">)"},
      {R"(<a href=/docs>)", R"(<a href=/docs>)"},
      {R"(<abbr href="/x">)", R"(<abbr href="/x">)"},
      {R"(<a>href="/x"</a>)", R"(<a>href="/x"</a>)"},
      // A ">" inside a quoted value ends the tag as far as the rules go.
      {R"(<a title="x>" href="/y">)", R"(<a title="x>" href="/y">)"},
      // Already prefixed or scheme-relative: prefixed (again) all the same.
      {R"(<a href="/abc/x">)", R"(<a href="/abc/abc/x">)"},
      {R"(<a href="//cdn.example/x">)", R"(<a href="/abc//cdn.example/x">)"},
      // Several tags and rules in one text.
      {R"(<a href="/1"><a href="/2">)", R"(<a href="/abc/1"><a href="/abc/2">)"},
      {R"~(<a href="/x" style="background:url(/y)">)~", R"~(<a href="/abc/x" style="background:url(/abc/y)">)~"},
      // Inline scripts see only the HTML rules.
      {"<script>fetch('/api'); x = 'url(/u)';</script>", "<script>fetch('/api'); x = 'url(/abc/u)';</script>"},
      // The url( rule is case-sensitive.
      {R"~(<div style="background:URL(/bg.png)">)~", R"~(<div style="background:URL(/bg.png)">)~"},
  });
}

// The lazy repetition takes the shortest stretch that lets the rest match, so
// the first attribute that fits wins, and only one per tag and rule.
TEST(RewriteHTML, FirstFittingAttributePerTag) {
  expectHTML({
      {R"(<img data-src="/a" src="/b">)", R"(<img data-src="/abc/a" src="/b">)"},
      {R"(<a data-href="/a" href="/b">)", R"(<a data-href="/abc/a" href="/b">)"},
      {R"(<a data-href="rel" href="/b">)", R"(<a data-href="rel" href="/abc/b">)"},
      {R"(<a href="/x" href="/y">)", R"(<a href="/abc/x" href="/y">)"},
  });
}

// Bodies are bytes: multibyte UTF-8 and bytes that are not valid UTF-8 are
// matched by the negated classes like any character and pass unchanged.
TEST(RewriteHTML, BytesOutsideASCII) {
  expectHTML({
      {"<a title=\"\xff\xfe\" href=\"/x\">", "<a title=\"\xff\xfe\" href=\"/abc/x\">"},
      {"<a title=\"\xe2\x82\" href=\"/x\">\xc3", "<a title=\"\xe2\x82\" href=\"/abc/x\">\xc3"},
      {"<a title=\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\" href=\"/x\xc3\xa9\">",
       "<a title=\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\" href=\"/abc/x\xc3\xa9\">"},
      {"<img srcset=\"/\xff.png 1x\">", "<img srcset=\"/abc/\xff.png 1x\">"},
      {"<a href=\"/x\0y\">"s, "<a href=\"/abc/x\0y\">"s},
      // Case folding is ASCII only: a Kelvin sign is no "k", a long s no "s".
      {"<lin\xe2\x84\xaa href=\"/x\">", "<lin\xe2\x84\xaa href=\"/x\">"},
      {"<\xc5\xbf" "cript src=\"/x\">", "<\xc5\xbf" "cript src=\"/x\">"},
  });
}

TEST(RewriteHTML, Srcset) {
  expectHTML({
      {R"(<img srcset="/a.png 1x,/b.png 2x">)", R"(<img srcset="/abc/a.png 1x, /abc/b.png 2x">)"},
      {R"(<img srcset="/a.png,">)", R"(<img srcset="/abc/a.png">)"},
      {R"(<img data-srcset="/a.png 1x">)", R"(<img data-srcset="/abc/a.png 1x">)"},
      {R"(<img SRCSET='/a.png'>)", R"(<img SRCSET='/abc/a.png'>)"},
      // Already prefixed or not root-relative: only re-spaced.
      {R"(<img srcset="/abc/a.png 1x,b.png 2x">)", R"(<img srcset="/abc/a.png 1x, b.png 2x">)"},
      // Trimmed, empty candidates dropped, descriptor after the first space kept.
      {"<img srcset = ' /a.png  1x ,  ,\thttps://x.example/b.png 2x\n'>",
       "<img srcset = '/abc/a.png  1x, https://x.example/b.png 2x'>"},
      {R"(<img srcset="">)", R"(<img srcset="">)"},
      {R"(<img srcset=" , ">)", R"(<img srcset="">)"},
      // The prefix counts only when a "/" follows it.
      {R"(<img srcset="/abc 1x, /abcd.png 2x">)", R"(<img srcset="/abc/abc 1x, /abc/abcd.png 2x">)"},
      // src by the img rule, srcset by the srcset rewriter.
      {R"(<img src="/a.png" srcset="/b.png 2x">)", R"(<img src="/abc/a.png" srcset="/abc/b.png 2x">)"},
      {R"(<source srcset="/s.webp" type="image/webp">)", R"(<source srcset="/abc/s.webp" type="image/webp">)"},
  });
}

TEST(RewriteHTML, ScriptInsertion) {
  const std::string s = scriptFor("abc");
  for (const Case& c : std::vector<Case>{
           {"<html><head><title>t</title></head><body></body></html>",
            "<html><head><title>t</title>" + s + "\n</head><body></body></html>"},
           {"<html><HEAD></HEAD><body></body></html>\n", "<html><HEAD></HEAD><body></body>" + s + "\n</html>\n"},
           {"<head></head><p></p></head>", "<head>" + s + "\n</head><p></p></head>"},
           {"</html></head>", "</html>" + s + "\n</head>"},
           {"<p>fragment</p>", "<p>fragment</p>" + s},
           {"<HTML></HTML>", "<HTML></HTML>" + s},
           {"", s},
       }) {
    EXPECT_EQ(rewriteHTML(c.in, "/abc"), c.want) << c.in;
  }
}

TEST(RewriteHTML, InterceptorScript) {
  // Built in from its source file on one line: the same statements, without
  // the comment lines and the indentation.
  std::ifstream f(FERROWYN_INTERCEPTOR_JS, std::ios::binary);
  std::string source((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string squeezed;
  for (size_t start = 0; start < source.size();) {
    size_t end = source.find('\n', start);
    if (end == std::string::npos) end = source.size();
    const std::string_view line = trimSpace(std::string_view(source).substr(start, end - start));
    if (!line.empty() && !line.starts_with("//")) squeezed.append(squeezed.empty() ? "" : " ").append(line);
    start = end + 1;
  }
  const std::string_view prelude = workerPrelude();
  EXPECT_EQ(prelude, squeezed);
  EXPECT_EQ(prelude.find('\n'), std::string_view::npos);
  EXPECT_EQ(interceptorScript(), "<script data-tunnel-interceptor=\"1\">" + squeezed + "</script>");
  EXPECT_NE(prelude.find("'/__TUNNEL_CODE__'"), std::string_view::npos);

  const std::string page = rewriteHTML("", "/abc");
  EXPECT_NE(page.find("'/abc'"), std::string::npos);
  EXPECT_EQ(page.find("__TUNNEL_CODE__"), std::string::npos);
  EXPECT_EQ(page.find("</script>"), page.size() - 9);  // one script element
}

// Only documents get the script: a template or piece of a page that a
// script fetches and inserts must come as the service wrote it (bar URLs).
TEST(RewriteHTML, ScriptOnlyInDocuments) {
  struct Row {
    std::string_view fetchDest;
    std::string body;
    bool document;
  };
  const std::string doc = "<!doctype html><title>t</title><p>x</p>";
  const std::string templ = R"(<div class="view"><a href="/x">x</a></div>)";
  for (const Row& r : std::vector<Row>{
           // The browser says what the answer is for, whatever it looks like.
           {"document", templ, true},
           {"iframe", templ, true},
           {"frame", templ, true},
           {"embed", templ, true},
           {"Object", templ, true},
           {"empty", doc, false},
           {"script", doc, false},
           {"worker", doc, false},
           {" document ", templ, true},
           // Without Sec-Fetch-Dest, the body's beginning decides.
           {"", doc, true},
           {"", "\xEF\xBB\xBF\r\n  <!-- built 2027 --> <!DOCTYPE html>", true},
           {"", "<HTML lang=en><p>x", true},
           {"", "<head><title>t</title></head>", true},
           {"", "<body>\n", true},
           {"", "<html>", true},
           {"", templ, false},
           {"", "<p>see <html> later</p>", false},
           {"", "<header>h</header>", false},
           {"", "<bodyguard>", false},
           {"", "<!-- never ends <html>", false},
           {"", "text <!doctype html>", false},
           {"", "", false},
       }) {
    SCOPED_TRACE(std::string(r.fetchDest) + " | " + r.body);
    EXPECT_EQ(isHTMLDocument(r.fetchDest, r.body), r.document);
    const std::string out = rewriteAnswerBody(BodyType::html, r.fetchDest, r.body, "/abc");
    EXPECT_EQ(out, rewriteHTML(r.body, "/abc", r.document));
    // A document gets one script; a fragment none, and its URLs still move.
    const size_t script = out.find("<script data-tunnel-interceptor");
    EXPECT_EQ(script != std::string::npos, r.document);
    if (script != std::string::npos) {
      EXPECT_EQ(out.find("<script", script + 1), std::string::npos);
    }
    if (r.body == templ) {
      EXPECT_TRUE(out.starts_with(R"(<div class="view"><a href="/abc/x">x</a></div>)")) << out;
    }
  }
}

// The worker prelude goes first, but after what has to stay first: a "#!"
// line and the directive prologue, or "use strict" would lose its meaning.
TEST(RewriteWorkerJS, PreludePlace) {
  const std::string p = fill(workerPrelude(), "abc");
  for (const Case& c : std::vector<Case>{
           {"fetch('/x');", p + "fetch('/abc/x');"},
           {"", p},
           {"'use strict';\nf();", "'use strict';" + p + "\nf();"},
           {"\"use strict\"; \"use asm\";g()", "\"use strict\"; \"use asm\";" + p + "g()"},
           {"// lead\n/* c */ 'use strict' ;\nf();", "// lead\n/* c */ 'use strict' ;" + p + "\nf();"},
           // A directive ended by the line break: the prelude brings the ";".
           {"'use strict'\nf();", "'use strict';" + p + "\nf();"},
           {"'use strict'", "'use strict';" + p},
           // A string that begins an expression is no directive.
           {"'a'.split('');", p + "'a'.split('');"},
           {"'use strict' + x;", p + "'use strict' + x;"},
           {"'it\\'s';f();", "'it\\'s';" + p + "f();"},
           {"#!/usr/bin/env node\nf();", "#!/usr/bin/env node\n" + p + "f();"},
           {"import a from './a.js';", p + "import a from './a.js';"},
       }) {
    EXPECT_EQ(rewriteWorkerJS(c.in, "/abc"), c.want) << c.in;
  }
  // Only a worker's script gets it.
  for (std::string_view dest : {"worker", "sharedworker", "ServiceWorker"})
    EXPECT_EQ(rewriteAnswerBody(BodyType::js, dest, "f();", "/abc"), p + "f();") << dest;
  for (std::string_view dest : {"", "script", "empty"})
    EXPECT_EQ(rewriteAnswerBody(BodyType::js, dest, "f();", "/abc"), "f();") << dest;
}

TEST(RewriteCSS, Rules) {
  for (const Case& c : std::vector<Case>{
           {"a{background:url(/img/bg.png)}", "a{background:url(/abc/img/bg.png)}"},
           {"url( '/x' )", "url( '/abc/x' )"},
           {"url(\"/x\")", "url(\"/abc/x\")"},
           {"url(\n/x)", "url(\n/abc/x)"},
           {"a{b:url(/1)}c{d:url(/2)}", "a{b:url(/abc/1)}c{d:url(/abc/2)}"},
           {"url(/abc/x)", "url(/abc/abc/x)"},
           {"URL(/x)", "URL(/x)"},
           {"url(x.png) url(data:image/png;base64,AA==) url(https://x/y)",
            "url(x.png) url(data:image/png;base64,AA==) url(https://x/y)"},
           {"@import '/x.css';", "@import '/abc/x.css';"},
           {"@import  \"/x.css\";", "@import  \"/abc/x.css\";"},
           {"@import url(/x.css);", "@import url(/abc/x.css);"},
           {"@import /x.css;", "@import /x.css;"},
           {"@IMPORT '/x.css';", "@IMPORT '/x.css';"},
           {"p{content:\"\xff\"}url(/\xc3\xa9)", "p{content:\"\xff\"}url(/abc/\xc3\xa9)"},
           {"<a href=\"/x\">", "<a href=\"/x\">"},  // no HTML rules, no script
       }) {
    EXPECT_EQ(rewriteCSS(c.in, "/abc"), c.want) << c.in;
  }
}

TEST(RewriteJS, Rules) {
  for (const Case& c : std::vector<Case>{
           {"fetch('/api')", "fetch('/abc/api')"},
           {"fetch ( \"/api\", {method: 'POST'})", "fetch ( \"/abc/api\", {method: 'POST'})"},
           {"fetch(`/api`)", "fetch(`/api`)"},
           {"fetch(url)", "fetch(url)"},
           {"Fetch('/api')", "Fetch('/api')"},
           {"new URL('/x', location.origin)", "new URL('/abc/x', location.origin)"},
           {"new  URL(\"/x\")", "new  URL(\"/abc/x\")"},
           {"location.href = '/x'", "location.href = '/abc/x'"},
           {"window.location.href=\"/x\"", "window.location.href=\"/abc/x\""},
           {"if (location.href == '/x')", "if (location.href == '/x')"},
           {"locationXhref = '/x'", "locationXhref = '/x'"},
           {"location.assign('/x')", "location.assign('/abc/x')"},
           {"location.replace(\"/x\")", "location.replace(\"/abc/x\")"},
           {"window.open('/x', '_blank')", "window.open('/abc/x', '_blank')"},
           {"fetch('/1').then(() => fetch('/2'))", "fetch('/abc/1').then(() => fetch('/abc/2'))"},
           {"fetch('/abc/x')", "fetch('/abc/abc/x')"},
           {"x.style.background = 'url(/u)'", "x.style.background = 'url(/u)'"},
       }) {
    EXPECT_EQ(rewriteJS(c.in, "/abc"), c.want) << c.in;
  }
}

TEST(RewriteHeaders, Location) {
  for (const Case& c : std::vector<Case>{
           {"/login", "/abc/login"},
           {"/", "/abc/"},
           {"//evil.example/x", "/abc//evil.example/x"},
           {"login", "login"},
           {"https://example.com/login", "https://example.com/login"},
           {"", ""},
       }) {
    HeaderMap h{{"Location", c.in}, {"Content-Type", "/x"}};
    rewriteRedirectHeaders(h, "/abc");
    EXPECT_EQ(h["Location"], c.want) << c.in;
    EXPECT_EQ(h["Content-Type"], "/x");
  }
  HeaderMap none{{"Content-Location", "/x"}};
  rewriteRedirectHeaders(none, "/abc");
  EXPECT_EQ(none, (HeaderMap{{"Content-Location", "/x"}}));
}

TEST(RewriteHeaders, CookiePath) {
  for (const Case& c : std::vector<Case>{
           {"a=1; Path=/", "a=1; Path=/abc/"},
           {"a=1; Path=/app; HttpOnly", "a=1; Path=/abc/app; HttpOnly"},
           // Attribute names are case-insensitive to a browser.
           {"a=1; path=/", "a=1; path=/abc/"},
           {"a=1;Path = /x;Secure", "a=1;Path = /abc/x;Secure"},
           // Every cookie of a joined value, a deletion included.
           {"a=1; Path=/, b=2; Path=/x", "a=1; Path=/abc/, b=2; Path=/abc/x"},
           {"csrf=t; Path=/; SameSite=Lax, sid=; Max-Age=0; Path=/",
            "csrf=t; Path=/abc/; SameSite=Lax, sid=; Max-Age=0; Path=/abc/"},
           {"a=1", "a=1"},
           {"a=1; Path=app", "a=1; Path=app"},
           {"a=1; Paths=/x", "a=1; Paths=/x"},
           // A cookie named Path is no attribute.
           {"Path=/x; HttpOnly", "Path=/x; HttpOnly"},
       }) {
    HeaderMap h{{"Set-Cookie", c.in}};
    HeaderMap& back = rewriteCookieHeaders(h, "/abc");
    EXPECT_EQ(&back, &h);
    EXPECT_EQ(h["Set-Cookie"], c.want) << c.in;
  }
  HeaderMap none{{"Location", "/x; Path=/"}};
  EXPECT_EQ(rewriteCookieHeaders(none, "/abc"), (HeaderMap{{"Location", "/x; Path=/"}}));
}

TEST(TunnelCode, PercentEncodedIntoThePrefix) {
  for (const Case& c : std::vector<Case>{
           {"abc", "/abc"},
           {"Az09-_.~", "/Az09-_.~"},
           {"a b", "/a%20b"},
           {"a$1", "/a%241"},
           {"${1}", "/%24%7B1%7D"},
           {"a\\1", "/a%5C1"},
           {"x\"'<>&", "/x%22%27%3C%3E%26"},
           {"a/b", "/a%2Fb"},
           {"a%20", "/a%2520"},
           {"x\r\n;,()", "/x%0D%0A%3B%2C%28%29"},
           {"\xc3\xa9\xff", "/%C3%A9%FF"},
           {"", "/"},
       }) {
    EXPECT_EQ(prefixForTunnelCode(c.in), c.want) << c.in;
  }
}

// Whatever the server sends as the tunnel code, it cannot leave the attribute,
// style sheet, script string or header it lands in; the encoded prefix is put
// in as it stands, and a raw "/" + code comes out the same way.
TEST(TunnelCode, CannotBreakOutOfItsContext) {
  struct Hostile {
    std::string code;
    std::string prefix;  // as it appears in the output
  };
  for (const Hostile& c : std::vector<Hostile>{
           {"a$1", "/a%241"},
           {"${1}$0", "/%24%7B1%7D%240"},
           {"\\1\\0\\\\", "/%5C1%5C0%5C%5C"},
           {"x\"><script>alert(1)</script>", "/x%22%3E%3Cscript%3Ealert%281%29%3C%2Fscript%3E"},
           {"x');alert(1);//", "/x%27%29%3Balert%281%29%3B%2F%2F"},
           {"x) } body{", "/x%29%20%7D%20body%7B"},
           {"x\r\nSet-Cookie: s=1", "/x%0D%0ASet-Cookie%3A%20s%3D1"},
           {"a b, /c 2x", "/a%20b%2C%20%2Fc%202x"},
       }) {
    const std::string p = c.prefix;
    const std::string code = p.substr(1);
    for (const std::string& given : {prefixForTunnelCode(c.code), "/" + c.code}) {
      EXPECT_EQ(rewriteHTML(R"(<a href="/p"><img srcset="/s 1x">)", given),
                R"(<a href=")" + p + R"(/p"><img srcset=")" + p + R"(/s 1x">)" + scriptFor(code))
          << given;
      EXPECT_EQ(rewriteCSS("url(/p)", given), "url(" + p + "/p)") << given;
      EXPECT_EQ(rewriteJS("fetch('/p')", given), "fetch('" + p + "/p')") << given;
      HeaderMap h{{"Location", "/p"}, {"Set-Cookie", "a=1; Path=/"}};
      rewriteRedirectHeaders(h, given);
      rewriteCookieHeaders(h, given);
      EXPECT_EQ(h["Location"], p + "/p") << given;
      EXPECT_EQ(h["Set-Cookie"], "a=1; Path=" + p + "/") << given;
    }
  }
}

TEST(TunnelCode, PrefixForms) {
  // An encoded prefix is not encoded again; a stray "%" in a raw one is
  // harmless and kept; a missing leading "/" is supplied.
  EXPECT_EQ(rewriteJS("fetch('/p')", "/a%20b"), "fetch('/a%20b/p')");
  EXPECT_EQ(rewriteJS("fetch('/p')", "/a%b"), "fetch('/a%b/p')");
  EXPECT_EQ(rewriteJS("fetch('/p')", "abc"), "fetch('/abc/p')");
  // The srcset rewriter recognises the prefix in its encoded form.
  EXPECT_EQ(rewriteHTML(R"(<img srcset="/a%20b/x, /y">)", prefixForTunnelCode("a b")),
            R"(<img srcset="/a%20b/x, /a%20b/y">)" + scriptFor("a%20b"));
  // No code, no prefix: "/" in front of "/x" would leave the tunnel.
  for (const char* empty : {"", "/"}) {
    const std::string page = R"(<a href="/x"></head>)";
    EXPECT_EQ(rewriteHTML(page, empty), page);
    EXPECT_EQ(rewriteCSS("url(/x)", empty), "url(/x)");
    EXPECT_EQ(rewriteJS("fetch('/x')", empty), "fetch('/x')");
    HeaderMap h{{"Location", "/evil.example/x"}, {"Set-Cookie", "a=1; Path=/"}};
    rewriteRedirectHeaders(h, empty);
    rewriteCookieHeaders(h, empty);
    EXPECT_EQ(h, (HeaderMap{{"Location", "/evil.example/x"}, {"Set-Cookie", "a=1; Path=/"}}));
  }
}

// The rule lists name their rules by what they rewrite, in the order they
// are applied.
TEST(RuleLists, NamedInTheirOrder) {
  struct List {
    PatternList (*build)(std::string_view);
    std::vector<std::string> rules;
  };
  for (const List& l : {
           List{buildHTMLPatterns,
                {"<link href>", "<script src>", "<img src>", "<a href>", "<iframe src>", "<form action>",
                 "<source src>", "<video src>", "<audio src>", "<embed src>", "<object data>", "<input src>",
                 "<area href>", "<button formaction>", "<track src>", "url("}},
           List{buildCSSPatterns, {"url(", "@import"}},
           List{buildJSPatterns,
                {"fetch(", "new URL(", "location.href =", "location.assign(", "location.replace(", "window.open("}},
       }) {
    std::vector<std::string> names;
    for (const rewritePattern& r : l.build("/abc")) names.push_back(r.what);
    EXPECT_EQ(names, l.rules);
  }
}

TEST(PatternCache, OneListPerPrefix) {
  struct List {
    std::shared_ptr<const PatternList> (*get)(std::string_view);
    size_t rules;
  };
  for (const List& l : {List{getHTMLPatterns, 16}, List{getCSSPatterns, 2}, List{getJSPatterns, 6}}) {
    const auto a = l.get("/abc");
    ASSERT_EQ(a->size(), l.rules);
    for (const rewritePattern& r : *a) EXPECT_EQ(r.replacement, "/abc/");
    EXPECT_EQ(l.get("/abc"), a);
    EXPECT_NE(l.get("/abd"), a);
    // Raw and encoded forms of one code share the entry.
    EXPECT_EQ(l.get("/a b"), l.get(prefixForTunnelCode("a b")));
  }
  EXPECT_NE(static_cast<const void*>(getCSSPatterns("/abc").get()),
            static_cast<const void*>(getJSPatterns("/abc").get()));
}

TEST(PatternCache, HoldsAtMost32Prefixes) {
  // Lists stay valid while held; the cache's own references show which
  // prefixes it still keeps.
  std::vector<std::weak_ptr<const PatternList>> kept;
  for (int i = 0; i < 40; ++i) {
    const std::string prefix = "/bound" + std::to_string(i);
    EXPECT_EQ(rewriteCSS("url(/x)", prefix), "url(" + prefix + "/x)");
    kept.push_back(getCSSPatterns(prefix));
  }
  size_t alive = 0;
  for (const auto& w : kept) alive += !w.expired();
  EXPECT_LE(alive, 32u);
  EXPECT_GE(alive, 1u);
  EXPECT_EQ(rewriteCSS("url(/x)", "/bound0"), "url(/bound0/x)");  // rebuilt after eviction
}

TEST(PatternCache, BuiltOnceUnderConcurrentLookups) {
  std::vector<std::shared_ptr<const PatternList>> got(8);
  std::vector<std::string> pages(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        got[i] = getHTMLPatterns("/together");
        pages[i] = rewriteHTML(R"(<a href="/x"><img srcset="/y 1x">)", "/together");
      });
    }
  }
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], got[0]);
    EXPECT_EQ(pages[i], R"(<a href="/together/x"><img srcset="/together/y 1x">)" + scriptFor("together"));
  }
}

}  // namespace
}  // namespace ferrowyn
