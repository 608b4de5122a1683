// The inspector page's files, built into the program from src/inspect/assets/
// (nothing is read from disk at run time): by file name.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace ferrowyn::inspect {

const std::map<std::string, std::string_view, std::less<>>& builtInAssets();

}  // namespace ferrowyn::inspect
