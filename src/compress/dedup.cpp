#include "compress/dedup.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>

#include <tbb/parallel_for.h>

#include <fmt/format.h>

#include "core/sha256.hpp"
#include "core/text.hpp"

namespace tevlo::compress {

namespace {

struct DigestHash {
    std::size_t operator()(const Sha256Digest& d) const noexcept {
        std::size_t h = 0;
        for (std::size_t i = 0; i < sizeof(std::size_t); ++i) h = (h << 8) | d[i];
        return h;
    }
};

MediaItem make_item(std::string path, MediaPayload payload, const EntryReader* read_entry) {
    MediaItem item;
    const auto slash = path.rfind('/');
    item.label = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = item.label.rfind('.');
    if (dot != std::string::npos) item.ext = text::ascii_lower(std::string_view(item.label).substr(dot + 1));
    item.kind = item.ext.empty() ? media::MediaKind::other : media::classify_media_kind(item.ext);
    item.path = std::move(path);
    if (payload.entry && read_entry) {
        item.stream_size = payload.size;
        item.source = [reader = *read_entry, entry = *payload.entry](const auto& sink) { reader(entry, sink); };
    } else {
        item.data = std::move(payload.bytes);
    }
    return item;
}

// How the pictures of a merged group are shown: the largest side over all
// members, unknown as soon as one member's is unknown.
struct GroupLayout {
    bool any = false;
    bool unknown = false;
    bool exact_colours = false;
    std::uint32_t largest = 0;

    void add(const MediaLayout& layout) {
        any = true;
        exact_colours = exact_colours || layout.exact_colours;
        if (!layout.displayed)
            unknown = true;
        else
            largest = std::max(largest, *layout.displayed);
    }
};

}  // namespace

MediaItemsResult build_media_items(MediaBytes& media_bytes, bool deduplicate,
                                   std::unordered_map<std::string, std::string>& redirect_map,
                                   std::unordered_set<std::string>& removed_parts, MediaLayouts* layouts,
                                   const EntryReader* read_entry) {
    MediaItemsResult out;
    redirect_map.clear();

    std::vector<std::string> paths;
    paths.reserve(media_bytes.size());
    for (const auto& entry : media_bytes) paths.push_back(entry.first);
    std::sort(paths.begin(), paths.end());  // byte order

    auto layout_of = [&](const std::string& path) -> MediaLayout* {
        if (!layouts) return nullptr;
        const auto it = layouts->find(text::ascii_lower(path));
        return it == layouts->end() ? nullptr : &it->second;
    };

    // Digests of every medium that may merge, computed on the pool: hashing
    // is the costly part of this stage on a large deck. Only media that share
    // their size with another can be equal, so only those are hashed.
    std::vector<std::optional<Sha256Digest>> digests(deduplicate ? paths.size() : 0);
    if (deduplicate) {
        std::vector<const MediaPayload*> data_of(paths.size());
        std::unordered_map<std::uint64_t, std::size_t> per_size;
        for (std::size_t k = 0; k < paths.size(); ++k) {
            // A medium whose picture is cropped may get its pixels cut to
            // that crop; a twin shown uncropped (or cropped differently)
            // must not be pointed at it, so cropped media stay unmerged.
            // A medium kept as it is keeps its own name, so it is not merged either.
            const MediaLayout* own = layout_of(paths[k]);
            if (!(own && (own->crop || own->keep))) {
                data_of[k] = &media_bytes.at(paths[k]);
                ++per_size[data_of[k]->size];
            }
        }
        for (auto& d : data_of)
            if (d && per_size[d->size] < 2) d = nullptr;
        std::vector<std::exception_ptr> errors(paths.size());
        tbb::parallel_for(std::size_t{0}, paths.size(), [&](std::size_t k) {
            const MediaPayload* p = data_of[k];
            if (!p) return;
            try {
                if (p->entry && read_entry) {
                    Sha256 hash;
                    (*read_entry)(*p->entry, [&](std::string_view chunk) { hash.update(chunk); });
                    digests[k] = hash.finish();
                } else {
                    digests[k] = sha256(p->bytes);
                }
            } catch (...) {
                errors[k] = std::current_exception();
            }
        });
        // The first failure in path order is the one reported.
        for (const auto& e : errors)
            if (e) std::rethrow_exception(e);
    }

    out.items.reserve(paths.size());
    std::unordered_map<Sha256Digest, std::string, DigestHash> first_with_digest;
    // Survivor path -> how its whole group is shown (only groups that merged).
    std::map<std::string, GroupLayout> groups;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        std::string& path = paths[k];
        auto node = media_bytes.extract(path);
        MediaPayload data = std::move(node.mapped());
        if (deduplicate) {
            if (digests[k]) {
                const MediaLayout* own = layout_of(path);
                const auto [it, fresh] = first_with_digest.try_emplace(*digests[k], path);
                if (!fresh) {
                    const std::string& survivor = it->second;
                    ++out.duplicates_merged;
                    out.duplicate_bytes_saved += data.size;
                    std::string lower = text::ascii_lower(path);
                    redirect_map[lower] = survivor;
                    removed_parts.insert(std::move(lower));
                    if (layouts) {
                        auto& group = groups[survivor];
                        if (!group.any) {
                            if (const MediaLayout* first = layout_of(survivor)) group.add(*first);
                        }
                        if (own) group.add(*own);
                    }
                    continue;
                }
            }
        }
        out.items.push_back(make_item(std::move(path), std::move(data), read_entry));
    }
    media_bytes.clear();

    // A survivor now stands wherever its twins stood: it must not be scaled
    // below the largest of those pictures.
    for (const auto& [survivor, group] : groups) {
        if (!group.any) continue;
        MediaLayout& layout = (*layouts)[text::ascii_lower(survivor)];
        layout.crop.reset();
        layout.exact_colours = group.exact_colours;
        if (group.unknown)
            layout.displayed.reset();
        else
            layout.displayed = group.largest;
    }

    out.kind_ordinals.reserve(out.items.size());
    for (const auto& item : out.items) {
        switch (item.kind) {
            case media::MediaKind::image: out.kind_ordinals.push_back(++out.images_total); break;
            case media::MediaKind::video: out.kind_ordinals.push_back(++out.videos_total); break;
            case media::MediaKind::audio: out.kind_ordinals.push_back(++out.audios_total); break;
            default: out.kind_ordinals.push_back(0); break;
        }
    }
    return out;
}

std::string analysis_summary_line(std::uint64_t slide_count, std::uint64_t orphans_removed,
                                  std::uint64_t orphan_bytes_saved, const MediaItemsResult& items) {
    std::vector<std::string> pieces;
    if (orphans_removed != 0)
        pieces.push_back(fmt::format("清理 {} 个孤立垃圾媒体 (-{:.1f} MB)", orphans_removed,
                                     text::bytes_to_mb(orphan_bytes_saved)));
    if (items.duplicates_merged != 0)
        pieces.push_back(fmt::format("合并 {} 个重复媒体 (-{:.1f} MB)", items.duplicates_merged,
                                     text::bytes_to_mb(items.duplicate_bytes_saved)));
    if (pieces.empty())
        return fmt::format("分析完成：{} 页 · {} 个媒体（{} 图 / {} 视频 / {} 音频）", slide_count, items.items.size(),
                           items.images_total, items.videos_total, items.audios_total);
    std::string joined = pieces[0];
    for (std::size_t i = 1; i < pieces.size(); ++i) joined += "，" + pieces[i];
    return fmt::format("分析完成：{} 页 · {}；待压缩 {} 图 / {} 视频 / {} 音频", slide_count, joined,
                       items.images_total, items.videos_total, items.audios_total);
}

}  // namespace tevlo::compress
