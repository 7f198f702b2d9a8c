// Runs a test step in a forked child, for steps that change process-wide
// state such as user ids. The step returns an empty text on success or a
// description of what went wrong, which the parent reports.
#pragma once

#include <string>
#include <functional>

namespace orvane::test {

std::string run_in_child(const std::function<std::string()>& step);

}  // namespace orvane::test
