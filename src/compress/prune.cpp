/*
 * Removes media and embedded fonts that nothing in the package uses, and counts what went. For
 * media, names found in the XML text are first added to the referenced set, then whatever is
 * neither in that set nor named by an unreadable relationship part is erased. For fonts, the
 * typefaces used elsewhere decide which blocks leave the presentation part, the removed blocks
 * decide which relationships go, and the relationships that remain decide which font parts may go.
 * That order matters, since each step reads what the one before it left. Part paths are compared
 * in ASCII lowercase throughout.
 */
#include "compress/prune.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "compress/rels.hpp"
#include "core/text.hpp"

namespace tevlo::compress {

namespace {

constexpr std::string_view kPresentation = "ppt/presentation.xml";
constexpr std::string_view kPresentationRels = "ppt/_rels/presentation.xml.rels";

// XML parts that are searched for text: ".xml" names other than the
// content-types part, with valid UTF-8 bytes.
bool is_searchable_xml(const PackagePart& part) {
    // The name tests come first because the UTF-8 check has to read the part's bytes.
    const std::string lower = text::ascii_lower(part.name);
    if (!lower.ends_with(".xml") || lower == "[content_types].xml") return false;
    return text::is_valid_utf8(part.data);
}

void add_targets(const PackagePart& part, StringSet& out) {
    for (const auto& target : list_internal_targets(part.data)) {
        // Targets are resolved against the relationship part's own name; one that does not resolve
        // adds nothing.
        if (auto resolved = resolve_rel_target(part.name, target)) out.insert(text::ascii_lower(*resolved));
    }
}

// Looks for many names at once in a text (Aho-Corasick): one pass over the
// text whatever the number of names, each name reported the first time it
// occurs anywhere, as a plain substring of the bytes.
class NameSearch {
public:
    explicit NameSearch(const std::vector<OrphanCandidate>& candidates) : nodes_(1) {
        // Index 0 is the root node, so a missing child has to be -1; the zeros the array starts
        // with would read as links back to the root.
        root_.fill(-1);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const std::string& name = candidates[i].file_name;
            if (name.empty()) {
                empty_names_.push_back(i);  // found in any text at all
                continue;
            }
            std::int32_t node = 0;
            for (const char ch : name) {
                const auto c = static_cast<unsigned char>(ch);
                std::int32_t next = child(node, c);
                if (next < 0) {
                    // The index is taken before the node is added. Adding may move the whole
                    // vector, which is why nodes are linked by index and not by pointer.
                    next = static_cast<std::int32_t>(nodes_.size());
                    nodes_.emplace_back();
                    if (node == 0)
                        root_[c] = next;
                    else
                        nodes_[node].next.emplace_back(c, next);
                }
                node = next;
            }
            // Media in different folders can share a file name; they end at the same node and are
            // reported together.
            nodes_[node].words.push_back(i);
        }
        // Counts candidates, not distinct names, and includes the empty names, which scan()
        // settles on its first call.
        remaining_ = candidates.size();
        link();
    }

    // Each call starts at the root, so a name cannot match across two texts. The done marks and
    // the remaining count carry over between calls, so a candidate is reported once however many
    // texts hold it.
    void scan(std::string_view text) {
        if (!empty_names_.empty()) {
            for (const std::size_t i : empty_names_) found_.push_back(i);
            remaining_ -= empty_names_.size();
            empty_names_.clear();
        }
        std::int32_t node = 0;
        for (const char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            node = step(node, c);
            // Every name that ends here; a node already reported had all of
            // its suffix names reported with it, so the walk stops there.
            for (std::int32_t t = nodes_[node].words.empty() ? nodes_[node].out : node; t > 0 && !nodes_[t].done;
                 t = nodes_[t].out) {
                nodes_[t].done = true;
                for (const std::size_t i : nodes_[t].words) found_.push_back(i);
                remaining_ -= nodes_[t].words.size();
            }
            // Stops in the middle of a text once nothing is left to find.
            if (remaining_ == 0) return;
        }
    }

    bool all_found() const { return remaining_ == 0; }
    const std::vector<std::size_t>& found() const { return found_; }

private:
    struct Node {
        std::vector<std::pair<unsigned char, std::int32_t>> next;  // children except the root's
        std::vector<std::size_t> words;                             // candidates whose name ends here
        // Node of the longest proper suffix of this node's text that also begins some name; the
        // root when there is none.
        std::int32_t fail = 0;
        std::int32_t out = 0;  // nearest proper suffix node that ends a name; 0 for none
        bool done = false;
    };

    std::int32_t child(std::int32_t node, unsigned char c) const {
        if (node == 0) return root_[c];
        for (const auto& [k, v] : nodes_[node].next)
            if (k == c) return v;
        return -1;
    }

    // Falls back to ever shorter suffixes until one can be extended by c. Each fail link leads to
    // a shallower node, so the loop ends at the root at the latest.
    std::int32_t step(std::int32_t node, unsigned char c) const {
        for (;;) {
            const std::int32_t next = child(node, c);
            if (next >= 0) return next;
            if (node == 0) return 0;
            node = nodes_[node].fail;
        }
    }

    // Failure and output links, breadth first.
    void link() {
        // The root's children keep fail and out at 0, as a single byte has no shorter suffix but
        // the empty one.
        std::vector<std::int32_t> queue;
        for (const std::int32_t v : root_)
            if (v > 0) queue.push_back(v);
        // The queue grows while it is read, hence the index. Breadth-first order ensures that the
        // shallower nodes a link relies on are already complete.
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::int32_t u = queue[head];
            for (const auto& [c, v] : nodes_[u].next) {
                const std::int32_t f = step(nodes_[u].fail, c);
                nodes_[v].fail = f;
                // For the names image11.png and 1.png, the last node of image11.png fails to the
                // last node of 1.png, which ends a name and becomes its out link. A text with
                // image11.png therefore reports both.
                nodes_[v].out = nodes_[f].words.empty() ? nodes_[f].out : f;
                queue.push_back(v);
            }
        }
    }

    std::vector<Node> nodes_;
    std::array<std::int32_t, 256> root_{};
    std::vector<std::size_t> empty_names_;
    std::vector<std::size_t> found_;
    std::size_t remaining_ = 0;
};

}  // namespace

OrphanCandidate split_media_path(std::string_view stored_path) {
    // Only the path is lowercased. The file name keeps its case, so the text search for it is
    // case-sensitive.
    return {text::ascii_lower(stored_path), std::string(file_name_of(stored_path))};
}

std::vector<OrphanCandidate> collect_orphan_candidates(const MediaBytes& media_bytes, const StringSet& referenced_media) {
    std::vector<OrphanCandidate> out;
    for (const auto& [path, bytes] : media_bytes) {
        auto candidate = split_media_path(path);
        if (!referenced_media.count(candidate.lower_path)) out.push_back(std::move(candidate));
    }
    return out;
}

StringSet targets_named_by_unreadable_rels(const PackageParts& parts) {
    StringSet out;
    for (const auto& part : parts) {
        if (!text::ascii_lower(part.name).ends_with(".rels")) continue;
        if (text::is_valid_utf8(part.data)) continue;
        add_targets(part, out);
    }
    return out;
}

StringSet all_relationship_targets(const PackageParts& parts) {
    StringSet out;
    for (const auto& part : parts) {
        if (text::ascii_lower(part.name).ends_with(".rels")) add_targets(part, out);
    }
    return out;
}

void rescue_media_by_file_name(const PackageParts& parts, const MediaBytes& media_bytes, StringSet& referenced_media) {
    if (referenced_media.size() >= media_bytes.size()) return;
    auto candidates = collect_orphan_candidates(media_bytes, referenced_media);
    if (candidates.empty()) return;
    // Every candidate's name is looked for in one pass over each part, so
    // that many media and large parts cost their sum, not their product.
    NameSearch search(candidates);
    for (const auto& part : parts) {
        if (search.all_found()) break;
        if (!is_searchable_xml(part)) continue;
        search.scan(part.data);
        // XML writes a name such as R&D.png as R&amp;D.png (or with character
        // references): the decoded text is searched too, when it differs.
        if (!search.all_found() && part.data.find('&') != std::string::npos)
            search.scan(decode_xml_references(part.data));
    }
    // The search reports positions in the candidate list, so that list must stay unchanged until
    // here.
    for (const std::size_t i : search.found()) referenced_media.insert(candidates[i].lower_path);
}

PruneCounts remove_orphan_media(const PackageParts& parts, MediaBytes& media_bytes, const StringSet& referenced_media,
                                StringSet& removed_parts) {
    PruneCounts counts;
    // A relationship part that cannot be read is written back unchanged; the
    // media it names must therefore stay.
    const StringSet pinned = targets_named_by_unreadable_rels(parts);
    for (auto it = media_bytes.begin(); it != media_bytes.end();) {
        const std::string lower = text::ascii_lower(it->first);
        if (referenced_media.count(lower) || pinned.count(lower)) {
            ++it;
            continue;
        }
        ++counts.parts;
        // Uses the recorded size, which is also set for a medium whose bytes are still in the
        // input and not in memory.
        counts.bytes += it->second.size;
        removed_parts.insert(lower);
        // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
        it = media_bytes.erase(it);
    }
    return counts;
}

// Has side effects when the answer is false: the part is counted and recorded at once, so it
// should be asked once per part.
bool check_font_part_kept(const PackagePart& part, const StringSet& kept_fonts, const StringSet& still_named,
                          std::uint64_t& parts_removed, std::uint64_t& bytes_removed, StringSet& removed_parts) {
    if (part.name.empty()) return true;
    std::string lower = text::ascii_lower(part.name);
    // Parts outside the font folder always stay, whatever the two sets hold.
    if (!lower.starts_with("ppt/fonts/")) return true;
    if (kept_fonts.count(lower) || still_named.count(lower)) return true;
    ++parts_removed;
    bytes_removed += part.data.size();
    removed_parts.insert(std::move(lower));
    return false;
}

void remove_unused_font_parts(PackageParts& package_parts, const StringSet& kept_fonts, const StringSet& still_named,
                              std::uint64_t& parts_removed, std::uint64_t& bytes_removed, StringSet& removed_parts) {
    PackageParts kept;
    kept.reserve(package_parts.size());
    for (auto& part : package_parts) {
        // The check reads the part's name and size, so it has to run before the part is moved.
        if (check_font_part_kept(part, kept_fonts, still_named, parts_removed, bytes_removed, removed_parts))
            kept.push_back(std::move(part));
    }
    package_parts = std::move(kept);
}

std::pair<std::uint64_t, std::uint64_t> prune_unused_embedded_fonts(PackageParts& package_parts,
                                                                    StringSet& removed_parts) {
    // Both point into the package's vector and are valid only until the font parts are filtered at
    // the end, which replaces its contents.
    PackagePart* pres = nullptr;
    PackagePart* pres_rels = nullptr;
    StringSet used_typefaces;

    // 1. Typefaces used outside the presentation part.
    for (auto& part : package_parts) {
        if (part.name.empty()) continue;
        const std::string lower = text::ascii_lower(part.name);
        if (lower == kPresentationRels) {
            if (!pres_rels) pres_rels = &part;
            continue;
        }
        if (lower == kPresentation) {
            if (!pres) pres = &part;
            // The presentation part is left out of the count of uses: its own font blocks name the
            // embedded typefaces, so each would seem to be in use.
            continue;
        }
        if (!lower.ends_with(".xml") || lower == "[content_types].xml" || !text::is_valid_utf8(part.data)) continue;
        const std::string_view data = part.data;
        constexpr std::string_view needle = "typeface=\"";
        std::size_t pos = 0;
        while ((pos = data.find(needle, pos)) != std::string_view::npos) {
            const auto start = pos + needle.size();
            const auto end = data.find('"', start);
            if (end == std::string_view::npos) break;
            used_typefaces.emplace(data.substr(start, end - start));
            pos = end + 1;
        }
    }
    // Without a presentation part there are no font blocks to judge by, so no font is removed.
    if (!pres) return {0, 0};

    // 2. Relationship id -> lowercased target of the presentation's relationships.
    std::unordered_map<std::string, std::string> rel_targets;
    if (pres_rels && text::is_valid_utf8(pres_rels->data))
        rel_targets = rel_targets_by_id(pres_rels->name, pres_rels->data);

    // 3. Font blocks of the presentation part.
    StringSet kept_fonts;
    StringSet removed_ids;
    // If the bytes are not valid UTF-8, no block and no relationship is removed, and fonts that a
    // relationship names stay through the last step.
    if (text::is_valid_utf8(pres->data)) {
        const std::string_view src = pres->data;
        std::string out;
        out.reserve(src.size());
        bool any_removed = false;
        std::size_t pos = 0;
        constexpr std::string_view open_tag = "<p:embeddedFont>";
        constexpr std::string_view close_tag = "</p:embeddedFont>";
        while (true) {
            const auto start = src.find(open_tag, pos);
            if (start == std::string_view::npos) {
                out.append(src.substr(pos));
                break;
            }
            out.append(src.substr(pos, start - pos));
            const auto close = src.find(close_tag, start);
            if (close == std::string_view::npos) {
                // A block without its end tag is copied through to the end of the text unchanged.
                out.append(src.substr(start));
                break;
            }
            const auto end = close + close_tag.size();
            const std::string_view block = src.substr(start, end - start);

            std::optional<std::string> typeface;
            if (const auto font = block.find("<p:font"); font != std::string_view::npos) {
                if (const auto gt = block.find('>', font); gt != std::string_view::npos)
                    typeface = read_xml_attr(block.substr(font, gt - font + 1), "typeface");
            }
            std::vector<std::string> ids;
            constexpr std::string_view id_needle = "r:id=\"";
            for (std::size_t p = 0; (p = block.find(id_needle, p)) != std::string_view::npos;) {
                const auto vstart = p + id_needle.size();
                const auto vend = block.find('"', vstart);
                if (vend == std::string_view::npos) break;
                ids.emplace_back(block.substr(vstart, vend - vstart));
                p = vend + 1;
            }
            // A block goes only on positive evidence: its typeface could be read, some typeface
            // was found elsewhere, and this one is not among them. With Calibri the only one in
            // use, a Georgia block with rId7 goes and rId7 is noted for step 4; had no typeface
            // been found at all, both would stay.
            const bool remove = typeface && !used_typefaces.empty() && !used_typefaces.count(*typeface);
            if (remove) {
                any_removed = true;
                for (auto& id : ids) removed_ids.insert(std::move(id));
            } else {
                out.append(block);
                for (const auto& id : ids) {
                    if (auto it = rel_targets.find(id); it != rel_targets.end()) kept_fonts.insert(it->second);
                }
            }
            pos = end;
        }
        // The loop's views point into the old text, so it is replaced only after the last block.
        if (any_removed) pres->data = std::move(out);
    }

    // 4. Relationships of the removed blocks.
    if (pres_rels && !removed_ids.empty() && text::is_valid_utf8(pres_rels->data)) {
        const std::string_view src = pres_rels->data;
        std::string out;
        out.reserve(src.size());
        std::size_t pos = 0;
        constexpr std::string_view tag = "<Relationship";
        while (true) {
            const auto start = src.find(tag, pos);
            if (start == std::string_view::npos) {
                out.append(src.substr(pos));
                break;
            }
            // The root element's start tag is copied as it is.
            if (start + tag.size() < src.size() && src[start + tag.size()] == 's') {
                const auto gt = src.find('>', start);
                if (gt == std::string_view::npos) {
                    out.append(src.substr(pos));
                    break;
                }
                out.append(src.substr(pos, gt + 1 - pos));
                pos = gt + 1;
                continue;
            }
            const auto close = src.find("/>", start);
            if (close == std::string_view::npos) {
                out.append(src.substr(pos));
                break;
            }
            // The text between elements is kept even when the element after it is dropped.
            out.append(src.substr(pos, start - pos));
            const auto end = close + 2;
            const std::string_view element = src.substr(start, end - start);
            const auto id = read_xml_attr(element, "Id");
            // An element without a readable Id cannot be matched to a removed block and stays.
            if (!(id && removed_ids.count(*id))) out.append(element);
            pos = end;
        }
        pres_rels->data = std::move(out);
    }

    // 5. Font parts that no kept block uses and no remaining relationship names.
    const StringSet still_named = all_relationship_targets(package_parts);
    std::uint64_t parts_removed = 0, bytes_removed = 0;
    remove_unused_font_parts(package_parts, kept_fonts, still_named, parts_removed, bytes_removed, removed_parts);
    return {parts_removed, bytes_removed};
}

PruneCounts prune_orphans_and_fonts(PackageParts& package_parts, MediaBytes& media_bytes, StringSet& referenced_media,
                                    StringSet& removed_parts) {
    // Has to run before the removal, which erases whatever this call has not added to the set.
    rescue_media_by_file_name(package_parts, media_bytes, referenced_media);
    PruneCounts counts = remove_orphan_media(package_parts, media_bytes, referenced_media, removed_parts);
    const auto [font_parts, font_bytes] = prune_unused_embedded_fonts(package_parts, removed_parts);
    counts.parts += font_parts;
    counts.bytes += font_bytes;
    return counts;
}

}  // namespace tevlo::compress
