#pragma once
// Text-level helpers for relationship parts and part paths. No XML parser:
// plain, case-sensitive substring search; malformed input gives fewer
// results, never an error. All functions are pure and thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevlo::compress {

// One internal relationship of a relationship part.
struct RelationshipRef {
    std::string id;
    std::string target;
    bool operator==(const RelationshipRef&) const = default;
};

// The value of `name="..."`, else `name='...'` (first occurrence of each
// needle; no spaces around '='). Nothing when neither gives a value.
std::optional<std::string> read_xml_attr(std::string_view text, std::string_view name);

// Drops empty and "." segments, resolves ".." (dropped at the root) and joins
// with '/'. Never a leading or trailing '/'.
std::string normalize_part_path(std::string_view path);

// Resolves a relationship Target against the path of the part that holds it
// (a relationship part's own path, as stored). Nothing for external targets
// ("://", "mailto:", "#...").
std::optional<std::string> resolve_rel_target(std::string_view source, std::string_view target);

// Target values of the internal relationships, in document order.
std::vector<std::string> list_internal_targets(std::string_view rels_text);

// (Id, Target) of the internal relationships that have both, in document order.
std::vector<RelationshipRef> parse_rels(std::string_view rels_text);

}  // namespace tevlo::compress
