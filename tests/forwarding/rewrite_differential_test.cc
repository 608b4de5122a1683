// The rewriters find their matches with shortcuts (the word a match begins
// with first, the expression only there; element leads found once; the text
// changed in place). Here they are held to the plain model of
// support/rewrite_reference.h, which applies each rule over the whole text
// in turn: on inputs chosen to catch the shortcuts out, then on random
// texts made of the pieces the rules look for.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "forwarding/rewrite.h"
#include "support/rewrite_reference.h"

namespace ferrowyn {
namespace {

using namespace std::string_literals;

// A plain code, an encoded one (with "%"), and a raw one that the rewriters
// encode themselves.
const std::vector<std::string> kPrefixes = {"/abc", prefixForTunnelCode("a b/c"), "/x\"y'<z> w"};

void expectAsReference(const std::string& in) {
  for (const std::string& prefix : kPrefixes) {
    EXPECT_EQ(rewriteHTML(in, prefix), reference::rewriteHTML(in, prefix)) << "HTML, prefix " << prefix << ": " << in;
    EXPECT_EQ(rewriteCSS(in, prefix), reference::rewriteCSS(in, prefix)) << "CSS, prefix " << prefix << ": " << in;
    EXPECT_EQ(rewriteJS(in, prefix), reference::rewriteJS(in, prefix)) << "JS, prefix " << prefix << ": " << in;
  }
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RewriteDifferential, TrickyInputs) {
  const std::vector<std::string> inputs = {
      // Nothing, or only the start of a match.
      "", "/", "<", "<a", "<a ", "<a href", "<a href=", "<a href='", "<a href='/", "url(", "url(/", "url('",
      "srcset", "srcset=", "srcset='", "srcset=''", "fetch", "fetch(", "fetch('/", "@import", "@import '/",
      // A later rule matches inside what an earlier one rewrote, or over a
      // tag held in another tag's attribute value.
      R"(<a <link href="/x">)", R"(<link <a href="/x">)", R"(<img <a <script src="/x">)",
      R"(<a title="<img src='/x'>" href="/y">)", R"(<img alt="<a href='/q'" src="/z">)",
      R"(<a data-x="<link href='/s'" href='/t'>)", R"(<track <source <video src='/v'>)",
      R"(<a href="<a href='/x'>">)", R"~(<a style="<img src='/x'" href="url(/y)">)~",
      // Case, and the white space that "\s" takes (not \v, not NBSP).
      R"(<A HREF='/x'>)", R"(<ImG sRc="/x">)", R"(<BUTTON FORMACTION="/x">)", "<OBJECT\tDATA\n=\r'/x'>",
      "<a\x0bhref='/x'>", "<a\x0chref='/x'>", "<a\xa0href='/x'>", "<a href\x0b='/x'>", "<a\rhref\f=\f\"/x\">",
      "fetch\x0b('/x')", "url(\x0c'/x')", "@import\x0b'/x'", "new\x0bURL('/x')",
      // Bytes that are not UTF-8, and multibyte characters, pass unchanged.
      "\xff<a href=\"/\xfe\">\xc3", "<a title=\"\xe2\x82\" href=\"/x\">", "<img\xc3\xa9 src='/x'>",
      "<a title='\xf0\x9f\x98\x80' href='/\xff'>", "url(\xff/x)", "srcset='/\xff 1x,\xfe'", "<a href='/x\0y'>"s,
      // Matches next to each other, and leads that overlap.
      R"(<a href="/x"><a href="/y">)", "url(/a)url(/b)", "url(url(/x))", "fetch('/a')fetch('/b')",
      "<a href='/<a href='/x'>", "<a <a <a href='/x'>", "<a<a href='/x'>", "<<a href='/x'>", "<a href='/'/'>",
      "<a href='/x' href='/y'>", "<img data-src='/a' src='/b'>", "location.href='/a'location.href='/b'",
      "new new URL('/x')", "newURL('/x')", "new URL('/x')new URL(\"/y\")", "window.open(window.open('/x'))",
      "location . href='/x'", "location.assign ( '/x' )", "location.replace(\n\"/x\")",
      // url( in attributes, in tags, after the element rules.
      R"~(<a style="background:url(/x)" href="/y">)~", R"~(<img src="url(/x)">)~", "<a href='url(/x)'>",
      "url( '/x' )", "url(  /x)", "URL(/x)", "url(\"'/x\")", "@import url(/x)", "@import'/x'", "@import  \"/x\"",
      // srcset and data-srcset, in any case, with the other rules around.
      R"(<img srcset="/a 1x, /b 2x">)", "data-srcset='/x'", "srcset=\"/abc/x\"", "SRCSET = '/x,,/y'",
      "srcsetsrcset='/x'", "data-data-srcset='/x'", "xdata-srcset='/a'", "srcset='/a' data-srcset='/b'",
      "srcset='unterminated /x", "srcset=\"a'b\"", "DATA-SRCSET='/x 2x , /y'", "data-srcset srcset='/x'",
      "<img src='/a' srcset='/b 1x,/c'>", "srcset=' , '", "srcset='\t/x\n'", "data-srcset='/a'srcset='/b'",
      "srcset=\"url(/x)\"", "<img srcset='/x' src='/y'>",
      // srcset values that grow and shrink, after a rule has changed the
      // text (which is then changed in place).
      "<a href='/x'>srcset='/a' srcset='x      ,      y'", "<a href='/x'>srcset='x      ,      y' srcset='/a'",
      "<a href='/x'>srcset='x  ,  y' srcset='/a' srcset=' , , , '", "<a href='/x'>srcset=' a ' srcset='/b,/c'",
      // Where the script goes.
      "</head>", "</HEAD></html>", "</head></head>", "<html></html>", "</hea", "srcset='</head>'</head>",
      // Long runs, where a search that starts again at every lead would
      // take quadratic time.
      repeat("<a ", 20000), repeat("<a ", 20000) + ">", repeat("<a href='/x' ", 5000),
      repeat("<img <a ", 10000) + "src='/x'>", "srcset='" + repeat("x", 50000), repeat("srcset=", 10000),
      repeat("url(", 20000) + "/", repeat("fetch(", 10000) + "'/x'", repeat("data-srcset='/x,", 5000),
  };
  for (const std::string& in : inputs) expectAsReference(in);
}

// Random texts made of the rules' pieces: leads in both cases, attributes
// with the start of their value, white space in and out of "\s", quotes,
// slashes, ">", bytes that are not UTF-8. Whole leads and attributes make
// matches common, so that one rule runs over what another has written.
TEST(RewriteDifferential, RandomTexts) {
  const std::vector<std::string> pieces = {
      "<a ", "<A\n", "<img ", "<IMG\t", "<link ", "<script ", "<iframe ", "<form ", "<source ", "<video ",
      "<audio ", "<embed ", "<object ", "<input ", "<area ", "<BUTTON ", "<track ", "<a", "<img", "<",
      "href='/", "href=\"", "HREF = '/", "src='/", "SRC = \"/", "src=", "action=\"/", "data='/", "formaction='/",
      "data-src='/", " href=", "srcset='/", "srcset=\"", "data-srcset='", "SRCSET = ", "data-", "srcset",
      "url(", "url('", "URL(", "@import '", "@import", "fetch('", "fetch (", "new URL(\"", "new ", "URL",
      "location.href='", "location.href = ", "location.assign(", "location.replace('", "window.open(\"",
      " ", "\t", "\n", "\x0b", "\x0c", "\r", "=", "\"", "'", "`", "/", "//", "/abc/", "/abc", ",", " 1x", ", ",
      ">", "x", "(", ")", "</head>", "</html>", "\xff", "\xc3\xa9", "\xe2\x82", "\0"s};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<size_t> length(0, 30);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  for (int i = 0; i < 4000; ++i) {
    std::string in;
    for (size_t n = length(random); n > 0; --n) in += pieces[pick(random)];
    expectAsReference(in);
    if (HasFailure()) break;  // one failing text says enough
  }
}

}  // namespace
}  // namespace ferrowyn
