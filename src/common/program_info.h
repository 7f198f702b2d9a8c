// What every installed program answers to --version, from one place: the
// project's version as the build knows it.
#pragma once

#include <string_view>

namespace orvane::program {

// The project's version, "0.1.0".
std::string_view version();
// Prints "<name> (orvane) <version>" on standard output.
void print_version(std::string_view name);

}  // namespace orvane::program
