// The fast rewriters against the plain model of support/rewrite_reference.h
// (each rule applied over the whole text in turn, with RE2::GlobalReplace):
// the same text rewritten as HTML, as CSS and as JavaScript must come out
// byte for byte as the model has it.
#include <string>

#include "forwarding/rewrite.h"
#include "fuzz_check.h"
#include "support/rewrite_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrowyn;
  using fuzz::require;
  const auto in = fuzz::splitPrefixedText(fuzz::asText(data, size));
  const std::string prefix = in.raw ? "/" + std::string(in.code) : prefixForTunnelCode(in.code);
  require(rewriteHTML(in.text, prefix) == reference::rewriteHTML(in.text, prefix),
          "rewriteHTML differs from the rules applied one after the other");
  require(rewriteCSS(in.text, prefix) == reference::rewriteCSS(in.text, prefix),
          "rewriteCSS differs from the rules applied one after the other");
  require(rewriteJS(in.text, prefix) == reference::rewriteJS(in.text, prefix),
          "rewriteJS differs from the rules applied one after the other");
  return 0;
}
