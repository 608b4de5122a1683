#include "protocol/forwarded_headers.h"

#include "base/text_util.h"

namespace ferrowyn {

ForwardedHeaders forwardedHeaders(const Message* headers, const std::function<bool(std::string_view)>& skip) {
  ForwardedHeaders out;
  if (!headers || !headers->is_object()) return out;
  for (const auto& [name, value] : headers->items()) {
    if (!value.is_string() || skip(toLowerASCII(name))) continue;
    const std::string& v = value.get_ref<const std::string&>();
    if (!isToken(name)) {
      out.error = "invalid header field name \"" + name + "\"";
      return out;
    }
    if (hasLineBreakOrNul(v)) {
      out.error = "invalid header field value for \"" + name + "\"";
      return out;
    }
    out.byName[canonicalHeaderName(name)] = v;
  }
  return out;
}

}  // namespace ferrowyn
