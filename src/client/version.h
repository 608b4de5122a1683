#pragma once

namespace ferrowyn {
// The client library's version, shown in the banner and the usage text.
inline constexpr const char* Version = "dev";
}  // namespace ferrowyn
