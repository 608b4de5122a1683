// HTML pages rewritten for the tunnel prefix: the element rules, srcset and
// data-srcset values, and the interceptor script put in.
#include <array>
#include <cctype>
#include <string>

#include "forwarding/rewrite.h"
#include "fuzz_check.h"

namespace ferrowyn::fuzz {
namespace {

// Characters that could end an attribute, a string or a tag.
constexpr std::array<char, 6> kEnders = {'"', '\'', '<', '>', '\\', '`'};

// The interceptor script for a prefix made by prefixForTunnelCode.
std::string scriptFor(const std::string& prefix) {
  std::string filled(interceptorScript());
  const std::string_view placeholder = "__TUNNEL_CODE__";
  for (size_t at; (at = filled.find(placeholder)) != std::string::npos;)
    filled.replace(at, placeholder.size(), prefix.substr(1));
  return filled;
}

}  // namespace
}  // namespace ferrowyn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrowyn;
  using namespace ferrowyn::fuzz;
  static const auto scriptEnders = [] {
    std::array<size_t, kEnders.size()> n{};
    for (size_t i = 0; i < kEnders.size(); ++i) n[i] = countOf(interceptorScript(), kEnders[i]);
    return n;
  }();
  static const std::string usualScript = scriptFor(prefixForTunnelCode("k3v9x2qa"));

  const auto in = splitPrefixedText(asText(data, size));
  const std::string prefix = in.raw ? "/" + std::string(in.code) : prefixForTunnelCode(in.code);
  const std::string out = rewriteHTML(in.text, prefix);
  if (in.code.empty()) {
    require(out == in.text, "an empty tunnel code rewrote something");
    return 0;
  }
  // What the prefix brings holds none of those; the page keeps its own, and
  // the script adds its own.
  for (size_t i = 0; i < kEnders.size(); ++i)
    require(countOf(out, kEnders[i]) == countOf(in.text, kEnders[i]) + scriptEnders[i],
            "the prefix or srcset rewriting added or took a quote, bracket or backslash");
  if (!in.raw) {
    const std::string script = in.code == "k3v9x2qa" ? usualScript : scriptFor(prefix);
    const size_t at = out.find(script);
    require(at != std::string::npos, "the page lacks the interceptor script for its code");
    // A fragment is the same page without it (and the line break before
    // "</head>" or "</html>" that comes with it).
    std::string fragment = out;
    fragment.erase(at, script.size());
    if (at < fragment.size() && fragment[at] == '\n' && fragment.substr(at + 1).starts_with("</h")) fragment.erase(at, 1);
    require(rewriteHTML(in.text, prefix, false) == fragment, "a fragment is not the page without the script");
    // Whether it is a document never depends on more than its beginning.
    const bool document = isHTMLDocument("", in.text);
    require(rewriteAnswerBody(BodyType::html, "", in.text, prefix) == (document ? out : fragment),
            "the body's beginning did not decide");
  }
  // Outside srcset values (which are re-joined) rewriting only inserts.
  std::string lower(in.text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("srcset") == std::string::npos) require(isSubsequence(in.text, out), "rewriting took bytes out of the page");
  return 0;
}
