#pragma once
// Repoints relationship targets at renamed or merged media and updates the
// content types. Text in, text out; every other byte is kept.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tevlo::compress {

std::string rewrite_rels_targets(std::string_view rels_part_name, std::string_view text,
                                 const std::unordered_map<std::string, std::string>& rename_map);

std::string rewrite_content_types(std::string_view text, const std::unordered_set<std::string>& new_extensions,
                                  const std::unordered_map<std::string, std::string>& rename_map,
                                  const std::unordered_set<std::string>& removed_parts);

}  // namespace tevlo::compress
