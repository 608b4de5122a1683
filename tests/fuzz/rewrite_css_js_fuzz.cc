// Style sheets and scripts rewritten for the tunnel prefix (bit 0x40
// of the first byte chooses which; bit 0x20 makes the script a worker's,
// which gets the prelude).
#include <string>

#include "forwarding/rewrite.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrowyn;
  using fuzz::require;
  if (size == 0) return 0;
  const bool css = (data[0] & 0x40) != 0;
  const auto in = fuzz::splitPrefixedText(fuzz::asText(data, size));
  const std::string prefix = in.raw ? "/" + std::string(in.code) : prefixForTunnelCode(in.code);
  std::string out = css ? rewriteCSS(in.text, prefix) : rewriteJS(in.text, prefix);
  if (!css && (data[0] & 0x20) != 0 && !in.code.empty() && !in.raw) {
    // The worker's script is the same, with the prelude (after a ";" of its
    // own, at most) once, somewhere at its beginning.
    const std::string worker = rewriteWorkerJS(in.text, prefix);
    std::string prelude(workerPrelude());
    const std::string code = prefix.substr(1);
    for (size_t at = 0; (at = prelude.find("__TUNNEL_CODE__", at)) != std::string::npos; at += code.size())
      prelude.replace(at, 15, code);
    const size_t at = worker.find(prelude);
    require(at != std::string::npos, "no prelude in a worker's script");
    std::string without = worker;
    without.erase(at, prelude.size());
    if (at > 0 && without[at - 1] == ';' && without != out) without.erase(at - 1, 1);
    require(without == out, "the prelude changed the script around it");
  }
  if (in.code.empty()) {
    require(out == in.text, "an empty tunnel code rewrote something");
    return 0;
  }
  // Only the prefix is inserted, whole, and it holds nothing that ends a
  // string, a url( or a statement.
  require(fuzz::isSubsequence(in.text, out), "rewriting took bytes out of the text");
  for (char c : {'"', '\'', '<', '>', '\\', '`', '(', ')', ';', ',', ' ', '\n'})
    require(fuzz::countOf(out, c) == fuzz::countOf(in.text, c), "the prefix brought a character that ends something");
  if (!in.raw) require((out.size() - in.text.size()) % prefix.size() == 0, "something else than the prefix was inserted");
  return 0;
}
