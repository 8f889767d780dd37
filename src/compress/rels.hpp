#pragma once
// Text-level helpers for relationship parts and part paths. No XML parser:
// plain, case-sensitive substring search; malformed input gives fewer
// results, never an error. All functions are pure and thread-safe.
//
// Attribute values are handed around as written in the part (entities and
// percent escapes included); they are decoded only where a value becomes a
// package path (`resolve_rel_target`, `attr_value_to_part_path`), so that
// the comparison with part names sees the real name and nothing is decoded
// twice.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tevlo::compress {

// One internal relationship of a relationship part.
struct RelationshipRef {
    std::string id;
    std::string target;
    bool operator==(const RelationshipRef&) const = default;
};

// XML text (an attribute value, or any text) with the five predefined
// entities and the numeric character references decoded; a reference that is
// unknown, unterminated or names no XML character stays as written.
std::string decode_xml_references(std::string_view raw);

// `value` escaped for an attribute: & < > " ' become entities.
std::string escape_xml_attr_value(std::string_view value);

// Percent-decodes "%XX" escapes (two hex digits); any other '%' stays. When
// the decoded bytes are not valid UTF-8 the text is returned undecoded.
std::string percent_decode_path(std::string_view text);

// A part name as an attribute writes it (a content-type PartName): XML- and
// percent-decoded, without its leading '/' characters. Case is kept.
std::string attr_value_to_part_path(std::string_view raw);

// True when a Relationship element carries TargetMode="External" (either
// quote, exactly this spelling).
bool is_external_relationship(std::string_view element);

// Calls `fn(start, tag)` for each tag of `text` that begins with `open`,
// running through the first '>' after it, in document order. A tag without
// its '>' ends the walk.
template <class Fn>
void for_each_tag(std::string_view text, std::string_view open, Fn&& fn) {
    for (std::size_t pos = 0;;) {
        const auto start = text.find(open, pos);
        if (start == std::string_view::npos) return;
        const auto gt = text.find('>', start);
        if (gt == std::string_view::npos) return;
        fn(start, text.substr(start, gt + 1 - start));
        pos = gt + 1;
    }
}

// A copy of `text` in which each tag found as by `for_each_tag` is replaced
// by what `edit(tag)` returns (an optional text; nothing keeps the tag as it
// is, an empty text drops it). Every other byte is copied unchanged.
template <class Edit>
std::string rewrite_tags(std::string_view text, std::string_view open, std::size_t reserve_extra, Edit&& edit) {
    std::string out;
    out.reserve(text.size() + reserve_extra);
    std::size_t copied = 0;
    for_each_tag(text, open, [&](std::size_t start, std::string_view tag) {
        out.append(text.substr(copied, start - copied));
        if (const std::optional<std::string> replaced = edit(tag))
            out.append(*replaced);
        else
            out.append(tag);
        copied = start + tag.size();
    });
    out.append(text.substr(copied));
    return out;
}

// The value of `name="..."`, else `name='...'` (first occurrence of each
// needle; no spaces around '='). Nothing when neither gives a value.
std::optional<std::string> read_xml_attr(std::string_view text, std::string_view name);

// Drops empty and "." segments, resolves ".." (dropped at the root) and joins
// with '/'. Never a leading or trailing '/'.
std::string normalize_part_path(std::string_view path);

// Resolves a relationship Target, as written in the attribute, against the
// path of the part that holds it (a relationship part's own path, as stored):
// XML-decoded, trimmed, percent-decoded, then joined and normalised. Nothing
// for external targets ("://", "mailto:", "#...").
std::optional<std::string> resolve_rel_target(std::string_view source, std::string_view target);

// Target values of the internal relationships as written (not decoded), in
// document order.
std::vector<std::string> list_internal_targets(std::string_view rels_text);

// (Id, Target) of the internal relationships that have both, in document order.
std::vector<RelationshipRef> parse_rels(std::string_view rels_text);

// The relationship part of a part: "dir/_rels/name.rels" for "dir/name"
// (case kept).
std::string rels_part_name(std::string_view part_name);

// Id as written -> lowercased resolved target of the internal relationships
// of the relationship part `rels_name`; a repeated Id keeps its last target.
std::unordered_map<std::string, std::string> rel_targets_by_id(std::string_view rels_name,
                                                               std::string_view rels_text);

}  // namespace tevlo::compress
