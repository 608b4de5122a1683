#include "devserver/routing.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/text_util.h"

namespace ferrowyn::devserver {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Digests first, so that neither the content nor the length of the key
// shapes the time of the comparison.
bool sameSecret(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

}  // namespace

std::string_view targetPath(std::string_view target) { return target.substr(0, target.find('?')); }

bool controlKeyMatches(std::string_view target, std::string_view key) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = target.substr(q + 1);
  bool match = false;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (param.starts_with("key=")) {
      const std::string_view raw = param.substr(4);
      // Both forms are compared, so a key that holds '%' works either way.
      match = sameSecret(raw, key) | sameSecret(percentDecode(raw), key);
      break;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return match;
}

std::string hostName(std::string_view hostHeader) {
  std::string_view h = trimSpace(hostHeader);
  if (h.starts_with("[")) {
    const size_t close = h.find(']');
    return toLowerASCII(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return toLowerASCII(h.substr(0, h.find(':')));
}

namespace {

// Whether `referer` is a page of `host` under `prefix` + "/".
bool refersFromUnder(std::string_view referer, std::string_view host, const std::string& prefix) {
  const size_t scheme = referer.find("://");
  if (scheme == std::string_view::npos || host.empty()) return false;
  std::string_view rest = referer.substr(scheme + 3);
  const size_t pathAt = rest.find('/');
  if (pathAt == std::string_view::npos) return false;
  if (!equalsIgnoreCase(rest.substr(0, pathAt), trimSpace(host))) return false;
  return rest.substr(pathAt).starts_with(prefix + "/");
}

}  // namespace

VisitorRoute routeVisitor(std::string_view target, std::string_view host, std::string_view code,
                          const std::set<std::string>& subdomains, bool dedicatedPort, std::string_view referer) {
  VisitorRoute r;
  if (!target.starts_with("/")) return r;  // "*" and absolute forms are for proxies
  if (dedicatedPort || subdomains.count(hostName(host))) {
    r.kind = VisitorRoute::Kind::forward;
    r.url = std::string(target);
    r.routingMode = dedicatedPort ? "http_port" : "subdomain";
    return r;
  }
  const std::string prefix = "/" + std::string(code);
  const std::string_view path = targetPath(target);
  if (path == prefix) {
    r.kind = VisitorRoute::Kind::redirect;
    r.status = 301;
    r.location = prefix + "/" + std::string(target.substr(path.size()));
  } else if (target.starts_with(prefix + "/")) {
    r.kind = VisitorRoute::Kind::forward;
    r.url = std::string(target.substr(prefix.size()));
    r.routingMode = "relay";
  } else if (!code.empty() && refersFromUnder(referer, host, prefix)) {
    r.kind = VisitorRoute::Kind::redirect;
    r.status = 307;
    r.location = prefix + std::string(target);
  }
  return r;
}

bool validSubdomain(std::string_view sub) {
  if (sub.empty() || sub.size() > 63 || sub.front() == '-' || sub.back() == '-') return false;
  for (char c : sub)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace ferrowyn::devserver
