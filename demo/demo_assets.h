// The demo application's page, style sheet and script, built into the
// program. Every URL in them is root-relative (/static/..., /api/hello,
// /ws/echo, /redirect): they work under the tunnel prefix only because the
// client rewrites them there.
#pragma once

#include <string_view>

namespace ferrowyn::demo {

std::string_view indexPage();
std::string_view landingPage();
std::string_view styleSheet();
std::string_view appScript();

}  // namespace ferrowyn::demo
