// Control messages as they arrive, in both directions: parsing never fails
// on any input, and every message written reads back as the same message.
#include <string>

#include "fuzz_check.h"
#include "protocol/messages.h"

namespace ferrowyn::fuzz {
namespace {

// Integers beyond 2^53 read from a text ("local_port":"9007199254740993")
// are written as numbers, which every reader takes as doubles: those do
// not come back exactly, by design of the channel's numbers.
bool exact(int64_t n) { return n >= -(int64_t{1} << 53) && n <= (int64_t{1} << 53); }

bool exactNumbers(const msg::ServerMessage& m) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, msg::TcpOpen> || std::is_same_v<T, msg::SubdomainRegistered>)
          return exact(v.localPort);
        if constexpr (std::is_same_v<T, msg::HttpPortRegistered>) return exact(v.localPort) && exact(v.publicPort);
        if constexpr (std::is_same_v<T, msg::TcpRegistered>) {
          for (const auto& s : v.services)
            if (!exact(s.localPort) || !exact(s.publicPort)) return false;
        }
        if constexpr (std::is_same_v<T, msg::WsData>) return v.dataValid && exact(v.msgType);
        if constexpr (std::is_same_v<T, msg::Request>) return v.bodyError.empty();
        if constexpr (std::is_same_v<T, msg::RequestStart>) return !v.totalSize || exact(*v.totalSize);
        if constexpr (std::is_same_v<T, msg::Credit>)
          return v.bytes <= (uint64_t{1} << 53) && v.window <= (uint64_t{1} << 53);
        return true;
      },
      m);
}

bool exactNumbers(const msg::ClientMessage& m) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, msg::ClientInfo> || std::is_same_v<T, msg::SubdomainRegister> ||
                      std::is_same_v<T, msg::HttpPortRegister>)
          return exact(v.localPort);
        if constexpr (std::is_same_v<T, msg::TcpRegister>) {
          for (const auto& s : v.services)
            if (!exact(s.localPort)) return false;
        }
        if constexpr (std::is_same_v<T, msg::Response>) return v.bodyValid && exact(v.statusCode);
        if constexpr (std::is_same_v<T, msg::ResponseStart>)
          return exact(v.statusCode) && (!v.totalSize || exact(*v.totalSize));
        if constexpr (std::is_same_v<T, msg::ResponseChunk>)
          return v.chunkValid && v.offset && *v.offset <= (uint64_t{1} << 53);
        if constexpr (std::is_same_v<T, msg::WsData>) return v.dataValid && exact(v.msgType);
        if constexpr (std::is_same_v<T, msg::Credit>)
          return v.bytes <= (uint64_t{1} << 53) && v.window <= (uint64_t{1} << 53);
        return true;
      },
      m);
}

template <typename Variant, typename Parse>
void readsBack(const Variant& m, Parse parse) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (!std::is_same_v<T, msg::Ignored>) {
          const std::string written = encode(v);
          require(written.ends_with("}\n"), "a message ends with its brace and a line feed");
          require(written.find_first_of("<>&") == std::string::npos, "a message has < > & escaped");
          const auto again = parse(written);
          require(again.has_value(), "a written message parses");
          require(std::holds_alternative<T>(*again), "a written message parses as its kind");
          require(std::get<T>(*again) == v, "a written message reads back as written");
        }
      },
      m);
}

}  // namespace
}  // namespace ferrowyn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrowyn;
  using namespace ferrowyn::fuzz;
  const std::string_view in = asText(data, size);
  if (const auto m = msg::parseServerMessage(in); m && exactNumbers(*m)) readsBack(*m, msg::parseServerMessage);
  if (const auto m = msg::parseClientMessage(in); m && exactNumbers(*m)) readsBack(*m, msg::parseClientMessage);
  return 0;
}
