/*
 * Logs the failed condition at level 0, when that level is enabled, then aborts the process.
 */
#include "common/precondition.h"

#include <cstdlib>

namespace orvane {

void precondition_failed(const char* condition, const char* file, int line, const char* func) noexcept
{
    if (log::enabled(0))
        log::emit(0, file, line, func, "precondition failed: %s", condition);
    std::abort();
}

}  // namespace orvane
