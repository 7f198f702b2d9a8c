/*
 * Returns the build's version macro and prints it after a program's name.
 */
#include "common/program_info.h"

#include <cstdio>

namespace orvane::program {

std::string_view version()
{
    return ORVANE_VERSION;
}

void print_version(std::string_view name)
{
    // The precisions bound both views, which need not end in a 0 byte.
    std::printf("%.*s (orvane) %.*s\n", static_cast<int>(name.size()), name.data(), static_cast<int>(version().size()),
                version().data());
}

}  // namespace orvane::program
