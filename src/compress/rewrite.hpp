#pragma once
// Repoints relationship targets at renamed or merged media and updates the
// content types. Text in, text out; every other byte is kept.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tevlo::compress {

std::string rewrite_rels_targets(std::string_view rels_part_name, std::string_view text,
                                 const std::unordered_map<std::string, std::string>& rename_map);

// The content-types part's bytes with the Overrides of removed and renamed
// parts dropped and a Default added for each new media extension, read and
// written by XML's rules in the part's own encoding (UTF-8 or UTF-16);
// every other byte stays. A part that cannot be rewritten (see
// content_types_rewritable) comes back unchanged.
// `written_media`: the final names of the media whose bytes the slimmer
// wrote. Each whose extension has a Default of another type than its own
// gets an Override with its true type (the input's Default may be wrong).
std::string rewrite_content_types(std::string_view part, const std::unordered_set<std::string>& new_extensions,
                                  const std::unordered_map<std::string, std::string>& rename_map,
                                  const std::unordered_set<std::string>& removed_parts,
                                  const std::vector<std::string>& written_media = {});

}  // namespace tevlo::compress
