#pragma once
// The compression report as a JSON value: a generic object (keys come out
// sorted) or an ordered one (keys in declaration order).
#include <nlohmann/json_fwd.hpp>

#include "compress/compress.hpp"

namespace tevlo::compress {

void to_json(nlohmann::json& j, const CompressReport& report);
void to_json(nlohmann::ordered_json& j, const CompressReport& report);

}  // namespace tevlo::compress
