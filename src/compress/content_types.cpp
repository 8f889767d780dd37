/*
 * Turns the bytes of a content-types part into decoded tags plus indexes of its declarations,
 * refusing the part at the first check that fails. The indexes and the lookups that take them fit
 * just the tags of the same ContentTypes.
 */
#include "compress/content_types.hpp"

#include "compress/rels.hpp"
#include "core/text.hpp"

namespace tevlo::compress {

std::optional<std::string> ContentTypes::part_name(std::size_t i) const {
    const xml::Attribute* a = tags[i].attribute("PartName");
    if (!a) return std::nullopt;
    return text::ascii_lower(attr_value_to_part_path(a->raw));
}

std::optional<std::string> ContentTypes::value(std::size_t i, std::string_view attribute) const {
    const xml::Attribute* a = tags[i].attribute(attribute);
    if (!a) return std::nullopt;
    return a->value();
}

std::optional<ContentTypes> read_content_types(std::string_view bytes) {
    if (bytes.size() > kContentTypesLimit) return std::nullopt;
    auto part = xml::decode(bytes);
    if (!part) return std::nullopt;
    auto tags = xml::read_tags(part->text, kContentTypesMaxItems);
    if (!tags) return std::nullopt;
    ContentTypes ct;
    ct.part = std::move(*part);
    ct.tags = std::move(*tags);
    while (ct.root < ct.tags.size() && ct.tags[ct.root].depth != 0) ++ct.root;
    // The bounds test comes first: with no tag at depth 0, root equals the size and must not be
    // used as an index.
    if (ct.root == ct.tags.size() || !ct.tags[ct.root].is_element("Types")) return std::nullopt;
    for (std::size_t i = ct.root + 1; i < ct.tags.size(); ++i) {
        const xml::Tag& tag = ct.tags[i];
        // An Override nested deeper, at depth 2 say, is not counted as a declaration.
        if (tag.depth != 1) continue;
        if (tag.is_element("Default")) ct.defaults.push_back(i);
        else if (tag.is_element("Override")) ct.overrides.push_back(i);
    }
    return ct;
}

bool content_types_rewritable(std::string_view bytes) {
    const auto ct = read_content_types(bytes);
    // can_add reads tags[root], so it may run only after a successful read.
    return ct && ct->can_add();
}

}  // namespace tevlo::compress
