#include "compress/repack.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "compress/layout.hpp"
#include "compress/rewrite.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/result_file.hpp"
#include "core/text.hpp"
#include "core/zip.hpp"

namespace tevlo::compress {

namespace {

constexpr std::array<std::string_view, 10> STORED_PART_EXTENSIONS = {"jpg", "png", "gif", "mp4", "m4v",
                                                                     "mp3", "m4a", "zip", "jpeg", "webp"};
constexpr std::array<std::string_view, 10> STORED_MEDIA_EXTENSIONS = {"jpg", "png", "gif", "mp4", "m4v",
                                                                      "mp3", "m4a", "aac", "jpeg", "webp"};

// Text after the last '.' of the lowercased name; the whole name without one.
std::string extension_of(std::string_view name) {
    std::string lower = text::ascii_lower(name);
    const auto dot = lower.rfind('.');
    return dot == std::string::npos ? lower : lower.substr(dot + 1);
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    const std::string ext = extension_of(name);
    return std::find(list.begin(), list.end(), ext) != list.end();
}

// Prepared entries not yet written hold at most about this many bytes, so
// that media read ahead of the writer do not pile up in memory.
constexpr std::uint64_t kAheadBytes = 96ull << 20;

// One entry on its way to the archive: the part or medium (its `data` held
// until prepared) and how it is written.
struct Entry : PackagePart {
    Entry(PackagePart&& part, bool from_parts) : PackagePart(std::move(part)), is_part(from_parts) {}

    bool is_part = true;       // from the package parts (else a medium)
    bool in_pieces = false;    // too large to hold: written piece by piece
    zip::EntryOptions options;
    zip::PreparedEntry prepared;
};

// Hands the bytes of a streamed entry to `sink` in pieces.
void read_streamed(const Entry& e, const RepackInput& in, const std::function<void(std::string_view)>& sink) {
    if (e.input_entry) {
        if (!in.read_entry) throw Error(fmt::format("No input to read \"{}\" from", text::shown_name(e.name)));
        in.read_entry(*e.input_entry, sink);
        return;
    }
    fs::read_file_chunks(e.file, sink);
}

// The bytes a package part is written with: rewritten where references or
// crops changed, else as read.
std::string chosen_bytes(Entry& e, const RepackInput& in) {
    const std::string lower = text::ascii_lower(e.name);
    const auto& rename_map = *in.rename_map;
    auto text_ok = [&] { return text::is_valid_utf8(e.data); };
    if (lower == "[content_types].xml") {
        // Read in its own encoding: UTF-16 content types are rewritten too.
        return rewrite_content_types(e.data, *in.new_extensions, rename_map, *in.removed_parts,
                                     in.written_media ? *in.written_media : std::vector<std::string>{});
    } else if (lower.size() >= 5 && lower.compare(lower.size() - 5, 5, ".rels") == 0 && !rename_map.empty()) {
        if (text_ok()) return rewrite_rels_targets(e.name, e.data, rename_map);
    } else if (!in.crop_map->empty()) {
        const auto it = in.crop_map->find(lower);
        if (it != in.crop_map->end() && text_ok()) return strip_src_rect(e.data, it->second);
    }
    return std::move(e.data);
}

// Chooses the bytes and compresses them; runs on the pool. The entry's own
// bytes are released as soon as the payload holds them.
void prepare(Entry& e, const RepackInput& in) {
    if (e.is_part) e.data = chosen_bytes(e, in);
    e.options.deflate = e.keep_deflate ||
                        !(e.is_part ? listed(STORED_PART_EXTENSIONS, e.name) : listed(STORED_MEDIA_EXTENSIONS, e.name));
    e.options.level = 9;
    e.options.dos_date = zip::kDosDate1980;
    e.options.dos_time = zip::kDosTime0;
    e.options.zip64 = e.size() > kLargeEntryBytes;
    if (e.streamed()) {
        if (e.stream_size > kWholeEntryBytes) {
            e.in_pieces = true;  // the writer streams it
            return;
        }
        std::string bytes;
        bytes.reserve(e.stream_size);
        read_streamed(e, in, [&](std::string_view c) { bytes.append(c); });
        e.data = std::move(bytes);
    }
    if (e.options.deflate) {
        e.prepared = zip::prepare_entry(e.data, e.options);
    } else {
        e.prepared.crc32 = zip::crc32(e.data);
        e.prepared.uncompressed_size = e.data.size();
        e.prepared.deflated = false;
        e.prepared.payload = std::move(e.data);
    }
    std::string().swap(e.data);
}

// Entries are prepared ahead on the pool in archive order while the caller's
// thread writes them in that order. Each entry is claimed exactly once, by a
// pool task or by the writer itself when it reaches an entry nobody has
// started, so the writer never waits for work that is not running.
class AheadPreparer {
public:
    AheadPreparer(std::vector<Entry>& entries, const RepackInput& input)
        : entries_(entries), input_(input), states_(entries.size()), errors_(entries.size()) {
        const int workers = std::max(1, tbb::this_task_arena::max_concurrency() - 1);
        for (int w = 0; w < workers; ++w)
            group_.run([this] {
                for (;;) {
                    if (stop_.load(std::memory_order_relaxed)) return;
                    const std::size_t k = next_.fetch_add(1);
                    if (k >= entries_.size()) return;
                    wait_for_room();
                    claim_and_prepare(k);
                }
            });
    }
    ~AheadPreparer() {
        stop_.store(true);
        wake_workers();
        group_.wait();
    }

    // The writer is done with entry k: its bytes no longer count as ahead.
    void written(std::size_t k) {
        ahead_bytes_.fetch_sub(held_[k]);
        wake_workers();
    }

    // Entry k ready to write; rethrows a failure of its preparation.
    Entry& ready(std::size_t k) {
        if (!claim_and_prepare(k)) {
            auto& state = states_[k];
            std::uint8_t s = state.load(std::memory_order_acquire);
            while (s != kDone) {
                state.wait(s, std::memory_order_acquire);
                s = state.load(std::memory_order_acquire);
            }
        }
        if (errors_[k]) std::rethrow_exception(errors_[k]);
        return entries_[k];
    }

private:
    static constexpr std::uint8_t kPending = 0, kRunning = 1, kDone = 2;

    // Prepares entry k when nobody has claimed it yet; true when it did.
    bool claim_and_prepare(std::size_t k) {
        std::uint8_t expected = kPending;
        if (!states_[k].compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) return false;
        try {
            prepare(entries_[k], input_);
            held_[k] = entries_[k].prepared.payload.size();
            ahead_bytes_.fetch_add(held_[k]);
        } catch (...) {
            errors_[k] = std::current_exception();
        }
        states_[k].store(kDone, std::memory_order_release);
        states_[k].notify_all();
        return true;
    }

    std::vector<Entry>& entries_;
    const RepackInput& input_;
    std::vector<std::atomic<std::uint8_t>> states_;
    std::vector<std::exception_ptr> errors_;
    // Prepared bytes not yet written; workers wait while there are too many
    // (the writer never waits for them: it prepares an unclaimed entry itself).
    // A waiting worker sleeps on `wakes_`, which every wake-up changes (an
    // atomic wait returns only once the value differs from the one seen).
    void wait_for_room() {
        for (;;) {
            const std::uint64_t seen = wakes_.load();
            if (stop_.load() || ahead_bytes_.load() <= kAheadBytes) return;
            wakes_.wait(seen);
        }
    }
    void wake_workers() {
        wakes_.fetch_add(1);
        wakes_.notify_all();
    }

    std::vector<std::uint64_t> held_ = std::vector<std::uint64_t>(entries_.size(), 0);
    std::atomic<std::uint64_t> ahead_bytes_{0};
    std::atomic<std::uint64_t> wakes_{0};
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    tbb::task_group group_;
};

std::uint8_t repack_percent(std::uint64_t i, std::uint64_t n) {
    const double v = 88.0 + 11.0 * static_cast<double>(i) / static_cast<double>(std::max<std::uint64_t>(n, 1));
    return static_cast<std::uint8_t>(std::min(99.0, std::round(v)));
}

}  // namespace

void sort_parts_by_name(std::vector<PackagePart>& parts) {
    std::stable_sort(parts.begin(), parts.end(),
                     [](const PackagePart& a, const PackagePart& b) { return a.name < b.name; });
}

bool stored_as_part(std::string_view name) { return listed(STORED_PART_EXTENSIONS, name); }
bool stored_as_medium(std::string_view name) { return listed(STORED_MEDIA_EXTENSIONS, name); }

std::uint64_t repack_package(const RepackInput& in) {
    static const std::unordered_map<std::string, std::string> kNoRenames;
    static const std::unordered_set<std::string> kNoSet;
    static const std::unordered_map<std::string, std::vector<std::string>> kNoCrops;
    RepackInput input = in;
    if (!input.rename_map) input.rename_map = &kNoRenames;
    if (!input.new_extensions) input.new_extensions = &kNoSet;
    if (!input.removed_parts) input.removed_parts = &kNoSet;
    if (!input.crop_map) input.crop_map = &kNoCrops;
    std::vector<PackagePart> no_parts;
    std::vector<PackagePart>& parts = input.package_parts ? *input.package_parts : no_parts;
    std::vector<PackagePart> no_media;
    std::vector<PackagePart>& media = input.media ? *input.media : no_media;

    std::uint64_t media_after_bytes = 0;
    for (const auto& m : media) media_after_bytes += m.size();

    auto event = [&](std::string message, std::string detail, std::uint8_t percent) {
        if (!input.callback) return;
        media::CompressProgress p;
        p.stage = "repack";
        p.message = std::move(message);
        p.detail = std::move(detail);
        p.assets_done = p.assets_total = input.assets_total;
        p.images_done = p.images_total = input.images_total;
        p.videos_done = p.videos_total = input.videos_total;
        p.audios_done = p.audios_total = input.audios_total;
        p.percent = percent;
        input.callback(std::move(p));
    };
    event("正在重写引用关系并重新打包 PPTX...",
          fmt::format("媒体体积 {:.1f} MB → {:.1f} MB · 保持 100% 原始版式与动画",
                      text::bytes_to_mb(input.media_before_bytes), text::bytes_to_mb(media_after_bytes)),
          88);

    // The package goes to a temporary file beside the output (the caller's,
    // or one of this call's own that is put in place at the end).
    std::optional<fs::ResultFile> own_file;
    fs::ResultFile* file = input.file;
    if (!file) file = &own_file.emplace(input.output);
    const int fd = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        throw Error(fmt::format("Failed to create output PPTX: {}", file->path().string()), {std::strerror(err)});
    }
    zip::ZipWriter writer = zip::ZipWriter::on_descriptor(fd, file->path());

    // Every entry in archive order: the parts as listed, then the media by name.
    sort_parts_by_name(media);
    std::vector<Entry> entries;
    entries.reserve(parts.size() + media.size());
    for (auto& p : parts) entries.emplace_back(std::move(p), true);
    for (auto& m : media) entries.emplace_back(std::move(m), false);
    parts.clear();
    media.clear();
    const std::uint64_t n = entries.size();

    using Clock = std::chrono::steady_clock;
    auto last_event = Clock::now();
    {
        AheadPreparer ahead(entries, input);
        for (std::size_t k = 0; k < entries.size(); ++k) {
            Entry& e = ahead.ready(k);
            if (e.in_pieces) {
                writer.begin_entry(e.name, e.options);
                read_streamed(e, input, [&](std::string_view piece) { writer.write(piece); });
                writer.end_entry();
            } else {
                writer.add_prepared(e.name, e.prepared, e.options);
            }
            std::string().swap(e.prepared.payload);
            ahead.written(k);
            const std::uint64_t i = k + 1;
            const auto now = Clock::now();
            if (now - last_event >= std::chrono::milliseconds(200)) {
                last_event = now;
                event("正在重新打包瘦身 PPTX...",
                      e.is_part ? fmt::format("写入归档条目 ({}/{})", i, n) : fmt::format("写入媒体文件 ({}/{})", i, n),
                      repack_percent(i, n));
            }
        }
    }
    writer.finish();
    if (own_file) own_file->commit();
    return media_after_bytes;
}

}  // namespace tevlo::compress
