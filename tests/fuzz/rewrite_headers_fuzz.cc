// Location and Set-Cookie values rewritten for the tunnel prefix.
#include <string>

#include "forwarding/rewrite.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrowyn;
  using fuzz::require;
  const auto in = fuzz::splitPrefixedText(fuzz::asText(data, size));
  const std::string prefix = in.raw ? "/" + std::string(in.code) : prefixForTunnelCode(in.code);
  const std::string value(in.text);

  HeaderMap headers{{"Location", value}, {"Set-Cookie", value}};
  rewriteRedirectHeaders(headers, prefix);
  rewriteCookieHeaders(headers, prefix);
  const std::string cookie = rewriteCookiePaths(value, prefix);
  require(headers["Set-Cookie"] == cookie, "rewriteCookieHeaders differs from rewriteCookiePaths");
  if (in.code.empty()) {
    require(headers["Location"] == value && cookie == value, "an empty tunnel code rewrote something");
    return 0;
  }
  const std::string& location = headers["Location"];
  if (value.starts_with('/')) {
    require(location.size() > value.size() && location.ends_with(value), "a root-relative Location without the prefix");
    if (!in.raw) require(location == prefix + value, "a Location with something else than the prefix");
  } else {
    require(location == value, "a Location that is not root-relative was changed");
  }
  require(fuzz::isSubsequence(value, cookie), "cookie rewriting took bytes out");
  for (char c : {';', ',', '=', '"', ' ', '\r', '\n', '\0'})
    require(fuzz::countOf(cookie, c) == fuzz::countOf(value, c), "the prefix brought a separator into Set-Cookie");
  if (!in.raw) {
    require((cookie.size() - value.size()) % prefix.size() == 0, "something else than the prefix in Set-Cookie");
    require((cookie.size() - value.size()) / prefix.size() <= fuzz::countOf(value, ';'), "more prefixes than attributes");
  }
  return 0;
}
