#include "compress/compress.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "compress/content_types.hpp"
#include "compress/dedup.hpp"
#include "compress/layout.hpp"
#include "compress/media_stage.hpp"
#include "compress/naming.hpp"
#include "compress/prune.hpp"
#include "compress/records.hpp"
#include "compress/rels.hpp"
#include "compress/repack.hpp"
#include "compress/sounds.hpp"
#include "core/compound_file.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/interrupt.hpp"
#include "core/result_file.hpp"
#include "core/machine.hpp"
#include "core/memory.hpp"
#include "core/text.hpp"
#include "core/zip.hpp"

namespace tevlo::compress {

namespace stdfs = std::filesystem;

namespace {

std::string sys_message(int err) { return std::strerror(err); }

Error with_open_context(const stdfs::path& input, int err) {
    return Error(fmt::format("Failed to open {}", input.string()), {sys_message(err)});
}

// The limits for reading one deck. The XML parts are held in memory and the
// media pass through, so the uncompressed total is bounded by the file's
// size (a real deck expands a few times at most, XML-only decks perhaps
// twenty times) and by the machine's memory, beside the reader's own limits
// on entry count, ratio and overlapping entries.
zip::ReadLimits deck_read_limits(std::uint64_t file_size) {
    zip::ReadLimits limits;
    constexpr std::uint64_t kFloor = 1ull << 30;
    std::uint64_t by_size = file_size > limits.max_total_bytes / 100 ? limits.max_total_bytes : file_size * 100;
    by_size = std::max(by_size, kFloor);
    limits.max_total_bytes = std::min(limits.max_total_bytes, by_size);
    if (const auto memory = mem::physical_memory())
        limits.max_total_bytes = std::min(limits.max_total_bytes, std::max(kFloor, memory->bytes() / 4 * 3));
    limits.max_entry_bytes = std::min(limits.max_entry_bytes, limits.max_total_bytes);
    return limits;
}

struct FileIdentity {
    bool exists = false;
    bool regular = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
};

FileIdentity identify(const stdfs::path& path) {
    FileIdentity id;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.regular = S_ISREG(st.st_mode);
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.size = st.st_size;
        id.mtime = st.st_mtim;
    }
    return id;
}

// Refuses an output path that names the input file itself (the same path,
// another spelling of it, a symbolic or hard link): writing would truncate
// the only copy of the deck before it is rewritten.
void check_output_is_not_input(const stdfs::path& input, const stdfs::path& output) {
    const FileIdentity in = identify(input);
    const FileIdentity out = identify(output);
    if (in.exists && out.exists && in.dev == out.dev && in.ino == out.ino)
        throw Error(fmt::format("Output PPTX is the input file: {}", output.string()),
                    {"choose another output path; the input deck would be overwritten while it is read"});
}

// The input package, open for as long as the deck is slimmed: the XML parts
// are read up front, the media when they are needed. A few readers serve
// reads side by side (libzip handles are not shared between threads).
class InputPackage {
public:
    explicit InputPackage(std::vector<zip::ZipReader> readers) : readers_(std::move(readers)) {}

    zip::ZipReader& any_reader() { return readers_[next_.fetch_add(1) % readers_.size()]; }
    std::size_t reader_count() const { return readers_.size(); }
    zip::ZipReader& reader(std::size_t k) { return readers_[k]; }

    void read(std::uint64_t entry, const std::function<void(std::string_view)>& sink) {
        any_reader().read_chunks(entry, sink);
    }

private:
    std::vector<zip::ZipReader> readers_;
    std::atomic<std::size_t> next_{0};
};

// Opens the first reader, then up to three more when the machine has the
// cores; a reader that sees another directory (the file changed under us)
// is not used.
std::shared_ptr<InputPackage> open_input(const stdfs::path& input, const zip::ReadLimits& limits) {
    std::vector<zip::ZipReader> readers;
    readers.reserve(4);  // `first` below stays valid
    try {
        readers.push_back(zip::ZipReader::open(input, limits));
    } catch (const office::UnreadableDeck&) {
        throw;  // says all there is to say
    } catch (const Error& e) {
        throw Error::wrap("Invalid PPTX ZIP archive", e);
    } catch (const std::exception& e) {
        throw Error("Invalid PPTX ZIP archive", {e.what()});
    }
    const zip::ZipReader& first = readers.front();
    const unsigned cores = machine::logical_cpus();
    for (unsigned t = 1; t < std::min(4u, cores); ++t) {
        try {
            auto other = zip::ZipReader::open(input, limits);
            bool same = other.size() == first.size();
            for (std::uint64_t i = 0; same && i < first.size(); ++i) same = other.entry(i).name == first.entry(i).name;
            if (!same) break;
            readers.push_back(std::move(other));
        } catch (const std::exception&) {
            break;
        }
    }
    return std::make_shared<InputPackage>(std::move(readers));
}

// Reads the entries marked in `wanted` into `datas`, with a thread per
// reader when there is much to read. The error of the first failing entry in
// index order is the one reported, as with a plain sequential read.
void read_entries(InputPackage& input, const std::vector<char>& wanted, std::vector<std::string>& datas) {
    zip::ZipReader& first = input.reader(0);
    const std::uint64_t n = first.size();
    std::uint64_t declared = 0;
    for (std::uint64_t i = 0; i < n; ++i)
        if (wanted[i]) declared += first.entry(i).size;
    const std::size_t threads = declared < (64ull << 20) ? 1 : input.reader_count();
    if (threads == 1) {
        for (std::uint64_t i = 0; i < n; ++i)
            if (wanted[i]) datas[i] = first.read(i);
        return;
    }

    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> first_failure{n};
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(n));
    const auto work = [&](zip::ZipReader& reader) {
        for (std::uint64_t i = next++; i < n && i < first_failure.load(); i = next++) {
            if (!wanted[i]) continue;
            try {
                datas[i] = reader.read(i);
            } catch (...) {
                errors[i] = std::current_exception();
                std::uint64_t seen = first_failure.load();
                while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
                }
            }
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work, std::ref(input.reader(t)));
    work(first);
    for (auto& t : pool) t.join();
    // Entries before the first failure were all read (each index below it was
    // taken by some thread and finished without error).
    if (const std::uint64_t f = first_failure.load(); f < n) std::rethrow_exception(errors[f]);
}

// A package without its content types or without a presentation part is
// some other ZIP (or another kind of document): refused before anything is
// read or written.
void check_is_presentation(const stdfs::path& input, const std::vector<std::string>& names,
                           const std::vector<char>& is_folder) {
    bool content_types = false, presentation = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (is_folder[i]) continue;
        const std::string lower = text::ascii_lower(names[i]);
        content_types = content_types || lower == "[content_types].xml";
        presentation = presentation || lower == "ppt/presentation.xml";
    }
    if (content_types && presentation) return;
    throw Error(fmt::format("{} is not a PowerPoint presentation", input.string()),
                {names.empty()        ? "the package is empty"
                 : !content_types     ? "the package has no [Content_Types].xml"
                                      : "the package has no ppt/presentation.xml"});
}

// One medium of the input, left in the package until it is needed.
struct InputMedium {
    std::string name;  // with '\' as '/'
    std::uint64_t entry = 0;
    std::uint64_t size = 0;
    bool well_deflated = false;
};

struct ReadPackage {
    PackageParts parts;  // every non-folder, non-media entry in index order
    std::vector<InputMedium> media;
    std::uint64_t slide_count = 0;
    std::shared_ptr<InputPackage> input;
};

ReadPackage read_package(const stdfs::path& input, std::uint64_t file_size) {
    {
        const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw with_open_context(input, errno);
        ::close(fd);
    }
    ReadPackage pkg;
    pkg.input = open_input(input, deck_read_limits(file_size));
    const zip::ZipReader& reader = pkg.input->reader(0);
    const std::uint64_t n = reader.size();

    std::vector<std::string> names(static_cast<std::size_t>(n));
    std::vector<std::string> datas(static_cast<std::size_t>(n));
    std::vector<char> is_folder(static_cast<std::size_t>(n), 0);
    std::vector<char> is_part(static_cast<std::size_t>(n), 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::string& raw = reader.entry(i).name;
        is_folder[i] = !raw.empty() && (raw.back() == '/' || raw.back() == '\\');
        names[i] = text::replace_all(raw, "\\", "/");
        is_part[i] = !is_folder[i] && !is_media_path(text::ascii_lower(names[i]));
    }

    check_is_presentation(input, names, is_folder);
    // The XML parts are held whole: bounded before any is read.
    zip::XmlPartBudget xml_budget;
    for (std::uint64_t i = 0; i < n; ++i)
        if (is_part[i]) xml_budget.take(reader.entry(i));
    read_entries(*pkg.input, is_part, datas);

    pkg.parts.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        if (is_folder[i]) continue;
        const bool well_deflated = deflated_well(reader.entry(i).size, reader.entry(i).comp_size);
        if (!is_part[i]) {
            pkg.media.push_back({std::move(names[i]), i, reader.entry(i).size, well_deflated});
            continue;
        }
        if (is_slide_path(text::ascii_lower(names[i]))) ++pkg.slide_count;
        PackagePart part;
        part.name = std::move(names[i]);
        part.data = std::move(datas[i]);
        part.keep_deflate = well_deflated;
        pkg.parts.push_back(std::move(part));
    }
    return pkg;
}

// Writes the input's bytes over the finished package in the output's
// temporary file. Only when the input is still the file that was read, the
// same file with the same size and modification time; otherwise the written
// deck stays and nullopt comes back. Returns the bytes written. Throws
// tevlo::Error when the temporary file cannot be rewritten.
std::optional<std::uint64_t> write_input_unchanged(const stdfs::path& input, const FileIdentity& read,
                                                   fs::ResultFile& output) {
    const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } close_in{in};
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != read.dev || st.st_ino != read.ino ||
        st.st_size != read.size || st.st_mtim.tv_sec != read.mtime.tv_sec || st.st_mtim.tv_nsec != read.mtime.tv_nsec)
        return std::nullopt;

    const int out = output.fd();
    const auto fail = [&](int err) {
        return Error(fmt::format("Failed to write {}", output.path().string()), {sys_message(err)});
    };
    if (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0) throw fail(errno);
    std::vector<char> buffer(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(fmt::format("Failed to read {}", input.string()), {sys_message(errno)});
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw fail(errno);
            done += w;
        }
        total += static_cast<std::uint64_t>(n);
    }
    if (total != static_cast<std::uint64_t>(read.size))
        throw Error(fmt::format("Failed to read {}", input.string()), {"the file changed while it was slimmed"});
    return total;
}

// Media that an unreadable relationship part names keep their name: that
// part is written back unchanged and must still reach them.
void keep_names_of_pinned_media(std::vector<MediaResult>& results, const std::vector<MediaItem>& items,
                                const StringSet& pinned) {
    if (pinned.empty()) return;
    std::unordered_map<std::string, const MediaItem*> by_path;
    for (const auto& item : items) by_path.emplace(item.path, &item);
    for (auto& r : results) {
        if (r.new_path == r.orig_path || !pinned.count(text::ascii_lower(r.orig_path))) continue;
        const auto it = by_path.find(r.orig_path);
        if (it == by_path.end()) continue;
        const MediaItem& item = *it->second;
        MediaResult unchanged;
        unchanged.orig_path = item.path;
        unchanged.new_path = item.path;
        unchanged.ext = item.ext;
        unchanged.data = item.data;
        unchanged.kind = item.kind;
        r = std::move(unchanged);
    }
}

bool package_content_types_rewritable(const PackageParts& parts) {
    for (const auto& part : parts)
        if (text::ascii_lower(part.name) == "[content_types].xml") return content_types_rewritable(part.data);
    return false;
}

void emit(const ProgressCallback& progress, CompressProgress event) {
    if (!progress) return;
    try {
        progress(std::move(event));
    } catch (...) {
        // A callback cannot stop the pipeline.
    }
}

}  // namespace

CompressProgress build_done_event(const CompressReport& report, std::uint64_t assets_total) {
    CompressProgress e;
    e.stage = std::string(stage::done);
    e.message = "PPTX 瘦身完成";
    const double before = mb(report.original_bytes);
    const double after = mb(report.compressed_bytes);
    if (report.input_kept) {
        e.detail = fmt::format("{:.2f} MB → {:.2f} MB（{}）", before, after, kKeptNoteZh);
        e.log_line = fmt::format("✅ PPTX 瘦身完成：{:.2f} MB → {:.2f} MB（{}，瘦身后不会更小）", before, after,
                                 kKeptNoteZh);
    } else {
        e.detail = fmt::format("{:.2f} MB → {:.2f} MB（节省 {:.1f}%）", before, after, report.saved_pct);
        e.log_line = fmt::format(
            "✅ PPTX 瘦身完成：{:.2f} MB → {:.2f} MB（减少 {:.1f}%，压缩 {} 图 / {} 视频 / {} 音频，去重 {}，清理垃圾 {}）",
            before, after, report.saved_pct, report.images_compressed, report.videos_compressed,
            report.audios_compressed, report.duplicates_merged, report.orphans_removed);
    }
    e.assets_done = e.assets_total = assets_total;
    e.images_done = e.images_total = report.images_total;
    e.videos_done = e.videos_total = report.videos_total;
    e.audios_done = e.audios_total = report.audios_total;
    e.percent = 100;
    return e;
}

CompressReport compress_pptx(const stdfs::path& input, const stdfs::path& output, const CompressOptions& options,
                             const ProgressCallback& progress) {
    interrupt::throw_if_stopped();
    CompressReport report;

    // 1. Input check.
    {
        std::error_code ec;
        const auto status = stdfs::status(input, ec);
        if (ec || !stdfs::is_regular_file(status))
            throw Error(fmt::format("Input PPTX not found: {}", input.string()));
        const auto size = stdfs::file_size(input, ec);
        if (ec) throw Error(fmt::format("Input PPTX not found: {}", input.string()));
        report.original_bytes = size;
    }
    // The file that is read; only this file's bytes may stand in for the
    // output when slimming gains nothing.
    const FileIdentity input_read = identify(input);
    check_output_is_not_input(input, output);
    // Where the deck goes is settled before any work: a folder there, a name
    // the file system cannot take or a folder that cannot be written fail
    // now. The deck is written to a temporary file beside it and put in
    // place only when whole; until then an earlier file there stays. A new
    // deck takes the input's permissions: a private deck stays private.
    fs::ResultFile out(output, fs::permissions_of(input));

    // 2. Analyze event.
    {
        CompressProgress e;
        e.stage = std::string(stage::analyze);
        e.message = "正在分析 PPTX 媒体与引用关系...";
        e.detail = fmt::format("原始文件大小 {:.1f} MB", mb(report.original_bytes));
        e.percent = 5;
        emit(progress, std::move(e));
    }

    // 3-4. Open the package and read its XML parts; media stay in the
    // package until they are needed, so memory does not grow with the deck.
    ReadPackage pkg = read_package(input, report.original_bytes);
    report.slide_count = pkg.slide_count;
    const std::shared_ptr<InputPackage> input_package = pkg.input;
    const EntryReader read_entry = [input_package](std::uint64_t entry,
                                                   const std::function<void(std::string_view)>& sink) {
        input_package->read(entry, sink);
    };

    // 5. Split into parts and media.
    PackageParts package_parts = std::move(pkg.parts);
    MediaBytes media_bytes;
    // Lowercased name -> the input medium (names are unique in either case).
    std::unordered_map<std::string, InputMedium> input_media;
    for (auto& m : pkg.media) {
        report.media_before_bytes += m.size;
        media_bytes[m.name] = MediaPayload(m.entry, m.size);
        std::string lower = text::ascii_lower(m.name);
        input_media.emplace(std::move(lower), std::move(m));
    }
    pkg.media.clear();
    report.total_media_before = media_bytes.size();

    // 6. Media that some relationship names.
    StringSet referenced_media;
    for (const auto& part : package_parts) {
        if (!text::ascii_lower(part.name).ends_with(".rels")) continue;
        if (!text::is_valid_utf8(part.data)) continue;
        for (const auto& target : list_internal_targets(part.data)) {
            const auto resolved = resolve_rel_target(part.name, target);
            if (!resolved) continue;
            std::string lower = text::ascii_lower(*resolved);
            if (input_media.count(lower)) referenced_media.insert(std::move(lower));
        }
    }

    // 7. Orphan media and unused fonts.
    StringSet removed_parts;
    if (options.prune_orphans) {
        const PruneCounts counts = prune_orphans_and_fonts(package_parts, media_bytes, referenced_media, removed_parts);
        report.orphans_removed = counts.parts;
        report.orphan_bytes_saved = counts.bytes;
    }

    // Media named by relationship parts that cannot be read (and so are
    // written back unchanged) must keep their names: they are not merged
    // and not renamed.
    StringSet pinned_media;
    for (auto& lower : targets_named_by_unreadable_rels(package_parts))
        if (input_media.count(lower)) pinned_media.insert(std::move(lower));
    // So must every medium when the content types cannot be rewritten (too
    // large, not well-formed, in no encoding we read): a medium under a new
    // name would have no content type.
    if (!package_content_types_rewritable(package_parts))
        for (const auto& [lower, medium] : input_media) pinned_media.insert(lower);

    // 8. Picture layout.
    MediaLayouts layouts = scan_slide_pictures(package_parts);
    // Sounds that the format stores as WAV stay WAV under their own name.
    for (auto& lower : media_named_as_wav_sounds(package_parts))
        if (input_media.count(lower)) layouts[std::move(lower)].keep = true;

    // 9. Duplicates and media items.
    std::unordered_map<std::string, std::string> redirect_map;
    MediaItemsResult items = build_media_items(media_bytes, options.deduplicate && pinned_media.empty(), redirect_map,
                                               removed_parts, &layouts, &read_entry);
    report.duplicates_merged = items.duplicates_merged;
    report.duplicate_bytes_saved = items.duplicate_bytes_saved;
    report.images_total = items.images_total;
    report.videos_total = items.videos_total;
    report.audios_total = items.audios_total;
    const std::string summary =
        analysis_summary_line(report.slide_count, report.orphans_removed, report.orphan_bytes_saved, items);

    // 10. Media stage.
    MediaStageInput stage_input;
    stage_input.items = &items.items;
    stage_input.kind_ordinals = &items.kind_ordinals;
    stage_input.images_total = items.images_total;
    stage_input.videos_total = items.videos_total;
    stage_input.audios_total = items.audios_total;
    stage_input.summary_line = summary;
    stage_input.orphan_bytes_saved = report.orphan_bytes_saved;
    stage_input.duplicate_bytes_saved = report.duplicate_bytes_saved;
    stage_input.layouts = &layouts;
    stage_input.options = &options;
    stage_input.callback = [&progress](CompressProgress e) { emit(progress, std::move(e)); };
    // The temporary folder lasts until the package is written: recompressed
    // media of large decks are written from their files there.
    const fs::TempDir temp = make_slimming_temp_dir();
    const interrupt::RemoveOnInterrupt remove_temp_on_interrupt(temp.path());
    stage_input.temp_dir = temp.path();
    std::vector<MediaResult> results = run_media_stage(stage_input);
    // A stop during the stage ends the slimming here: nothing is repacked.
    interrupt::throw_if_stopped();
    for (const auto& r : results)
        if (r.failed()) report.media_failures.push_back({text::shown_name(r.orig_path), r.kind, r.failure});
    keep_names_of_pinned_media(results, items.items, pinned_media);
    // Media that come back as they were are copied from the input package,
    // and keep its compression when it gained something (an uncompressed
    // PNG, say). An unchanged medium keeps its path, which no other result
    // takes.
    StringSet unchanged_media;  // lowercased
    for (const auto& r : results)
        if (!r.changed && r.new_path == r.orig_path) unchanged_media.insert(text::ascii_lower(r.orig_path));
    const std::uint64_t assets_total = items.items.size();
    items.items.clear();
    items.items.shrink_to_fit();

    // 11. Result naming.
    NamedMedia named = name_media_results(std::move(results), std::move(redirect_map));
    report.images_compressed = named.images_compressed;
    report.videos_compressed = named.videos_compressed;
    report.audios_compressed = named.audios_compressed;
    report.total_media_after = named.total_media_after;
    for (auto& m : named.media) {
        const std::string lower = text::ascii_lower(m.name);
        if (!unchanged_media.count(lower)) continue;
        const auto it = input_media.find(lower);
        if (it == input_media.end()) continue;
        m.keep_deflate = it->second.well_deflated;
        m.input_entry = it->second.entry;
        m.stream_size = it->second.size;
    }

    // 12. Repacking, into the temporary file.
    RepackInput repack;
    repack.output = output;
    repack.file = &out;
    repack.package_parts = &package_parts;
    repack.media = &named.media;
    repack.rename_map = &named.rename_map;
    repack.new_extensions = &named.new_extensions;
    repack.written_media = &named.written_media;
    repack.removed_parts = &removed_parts;
    repack.crop_map = &named.crop_map;
    repack.media_before_bytes = report.media_before_bytes;
    repack.assets_total = assets_total;
    repack.images_total = report.images_total;
    repack.videos_total = report.videos_total;
    repack.audios_total = report.audios_total;
    repack.callback = stage_input.callback;
    repack.read_entry = read_entry;
    report.media_after_bytes = repack_package(repack);

    // 13. Measure the written file, done event, report.
    report.compressed_bytes = out.size();
    // A slimmer never hands back a bigger deck: when the written package is
    // not smaller, the input (read whole and found sound above) goes out
    // as it was.
    if (report.compressed_bytes >= report.original_bytes) {
        if (const auto kept = write_input_unchanged(input, input_read, out)) {
            report.compressed_bytes = *kept;
            report.input_kept = true;
            report.total_media_after = report.total_media_before;
            report.media_after_bytes = report.media_before_bytes;
            report.images_compressed = report.videos_compressed = report.audios_compressed = 0;
            report.orphans_removed = report.orphan_bytes_saved = 0;
            report.duplicates_merged = report.duplicate_bytes_saved = 0;
        }
    }
    out.commit();
    report.saved_bytes =
        report.original_bytes >= report.compressed_bytes ? report.original_bytes - report.compressed_bytes : 0;
    report.saved_pct = report.original_bytes != 0
                           ? static_cast<double>(report.saved_bytes) / static_cast<double>(report.original_bytes) * 100.0
                           : 0.0;
    emit(progress, build_done_event(report, assets_total));
    return report;
}

}  // namespace tevlo::compress
