// What orvane-why prints: the verdict and how it was reached, in plain words
// or as one JSON object.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tools/why_steps.h"

namespace orvane::tools {

struct WhyRequest {
    std::string user;
    uid_t uid = 0;
    WhyOp op = WhyOp::stat;
    std::string path;
    std::string target;  // rename and link only
    std::string share;
};

nlohmann::json why_json(const WhyRequest& request, const process_trustees_t& trustees, const WhyResult& result);
std::string why_text(const WhyRequest& request, const process_trustees_t& trustees, const WhyResult& result);

}  // namespace orvane::tools
