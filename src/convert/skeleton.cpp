#include "convert/skeleton.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "convert/detail/large_buffer.hpp"
#include "core/machine.hpp"
#include "core/error.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace tevlo::convert {

namespace {

// Media are read in pieces of this size and hashed by a few threads while
// the converting thread reads on: the pieces of one medium are hashed in
// order by one thread at a time, different media at once. At most
// kHashPieces pieces are in memory. The threads sleep while idle, so they
// take no time from the reader.
constexpr std::size_t kHashPiece = 1 << 20;
constexpr std::size_t kHashPieces = 16;
constexpr unsigned kHashThreads = 4;

class ParallelHasher {
public:
    ParallelHasher() = default;
    ~ParallelHasher() { stop_threads(); }
    ParallelHasher(const ParallelHasher&) = delete;
    ParallelHasher& operator=(const ParallelHasher&) = delete;

    // A new medium; returns its number.
    std::size_t start() {
        media_.push_back(std::make_unique<Medium>());
        return media_.size() - 1;
    }

    // Queues a copy of `bytes` for medium `m`.
    void feed(std::size_t m, std::string_view bytes) {
        if (threads_.empty()) start_threads();
        Medium& medium = *media_[m];
        while (!bytes.empty()) {
            Piece* p = take_piece();
            const std::size_t n = std::min(bytes.size(), kHashPiece);
            std::memcpy(p->data, bytes.data(), n);
            p->size = n;
            bytes.remove_prefix(n);
            {
                std::lock_guard lock(mutex_);
                medium.queue.push_back(p);
                ++outstanding_;
                if (!medium.scheduled) {
                    medium.scheduled = true;
                    ready_.push_back(&medium);
                }
            }
            changed_.notify_all();
        }
    }

    // Waits for every piece and returns the digests by medium number.
    std::vector<Sha256Digest> finish() {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return outstanding_ == 0; });
        }
        stop_threads();
        std::vector<Sha256Digest> out;
        out.reserve(media_.size());
        for (auto& m : media_) out.push_back(m->hash.finish());
        return out;
    }

private:
    struct Piece {
        unsigned char* data = nullptr;  // kHashPiece bytes inside storage_
        std::size_t size = 0;
    };
    struct Medium {
        Sha256 hash;
        std::deque<Piece*> queue;
        bool scheduled = false;  // in ready_ or being hashed by a thread
    };

    void start_threads() {
        const unsigned n = std::min(kHashThreads, machine::logical_cpus());
        try {
            for (unsigned k = 0; k < n; ++k) threads_.emplace_back([this] { hash_loop(); });
        } catch (...) {
            stop_threads();
            throw;
        }
    }

    void stop_threads() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    Piece* take_piece() {
        std::unique_lock lock(mutex_);
        if (free_.empty() && pieces_.size() < kHashPieces) {
            if (!storage_.data()) storage_ = detail::LargeBuffer(kHashPiece * kHashPieces);
            pieces_.push_back(std::make_unique<Piece>());
            pieces_.back()->data = storage_.data() + kHashPiece * (pieces_.size() - 1);
            return pieces_.back().get();
        }
        changed_.wait(lock, [&] { return !free_.empty(); });
        Piece* p = free_.back();
        free_.pop_back();
        return p;
    }

    void hash_loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || !ready_.empty(); });
            if (stop_) return;
            Medium& medium = *ready_.front();
            ready_.pop_front();
            while (!medium.queue.empty()) {
                Piece* p = medium.queue.front();
                medium.queue.pop_front();
                lock.unlock();
                medium.hash.update(std::string_view(reinterpret_cast<const char*>(p->data), p->size));
                lock.lock();
                free_.push_back(p);
                --outstanding_;
                changed_.notify_all();
            }
            medium.scheduled = false;
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    detail::LargeBuffer storage_;  // the pieces' bytes, one block
    std::vector<std::unique_ptr<Piece>> pieces_;
    std::vector<Piece*> free_;
    std::vector<std::unique_ptr<Medium>> media_;
    std::deque<Medium*> ready_;
    std::size_t outstanding_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Opens entry `index` for reading and stops at once: an entry that cannot
// be opened (unsupported method, damaged header) fails the skeleton even
// when it would be left out of it.
void probe_entry(zip::ZipReader& deck, std::uint64_t index) {
    struct Opened {};
    bool opened = false;
    try {
        deck.read_chunks(
            index,
            [&](std::string_view) {
                opened = true;
                throw Opened{};
            },
            1);
    } catch (...) {
        if (!opened) throw;
    }
}

// What the skeleton does with an entry: media are hashed, XML and
// relationship parts copied, anything else only opened.
enum class EntryKind { media, part, other };

// The kind of the entry with the stored name `raw`; `name` gets its
// normalised name (empty for a folder).
EntryKind classify_entry(const std::string& raw, std::string& name) {
    if (ends_with(raw, "/") || ends_with(raw, "\\")) {
        name.clear();
        return EntryKind::other;
    }
    name = normalize_zip_entry_name(raw);
    if (name.starts_with("ppt/media/")) return EntryKind::media;
    if (ends_with(name, ".xml") || ends_with(name, ".rels")) return EntryKind::part;
    return EntryKind::other;
}

}  // namespace

std::string normalize_zip_entry_name(std::string_view raw) {
    std::size_t first = 0;
    while (first < raw.size() && raw[first] == '/') ++first;
    std::string out(raw.substr(first));
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

std::string skeleton_media_ext(std::string_view normalized) {
    const auto dot = normalized.rfind('.');
    if (dot == std::string_view::npos) return "bin";
    return text::ascii_lower(normalized.substr(dot + 1));
}

zip::EntryOptions skeleton_entry_options() {
    zip::EntryOptions o;
    o.deflate = true;
    o.level = 6;
    o.dos_date = zip::kDosDate1980;
    o.dos_time = zip::kDosTime0;
    o.zip64 = false;
    o.unix_mode = 0100644;  // regular file, rw-r--r--
    return o;
}

void start_skeleton_manifest_entry(zip::ZipWriter& writer) {
    writer.begin_entry(kSkeletonManifestName, skeleton_entry_options());
}

ZeroMediaSkeleton build_zero_media_skeleton(zip::ZipReader& deck) {
    struct MediaRecord {
        std::string name;
        std::size_t hashed;  // medium number in the hasher
    };
    std::vector<MediaRecord> media;
    MediaEntryIndex index;
    zip::ZipWriter writer = zip::ZipWriter::in_memory();
    const zip::EntryOptions options = skeleton_entry_options();
    std::vector<Sha256Digest> digests;
    {
        ParallelHasher hasher;
        const std::uint64_t count = deck.size();
        std::vector<std::string> names(static_cast<std::size_t>(count));
        std::vector<EntryKind> kinds(static_cast<std::size_t>(count));
        // The parts go to the service, which reads them whole: they are
        // bounded as every reader of XML parts bounds them, before any is
        // copied.
        zip::XmlPartBudget xml_budget;
        for (std::uint64_t i = 0; i < count; ++i) {
            kinds[i] = classify_entry(deck.entry(i).name, names[i]);
            if (kinds[i] == EntryKind::part) xml_budget.take(deck.entry(i));
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::string& name = names[i];
            if (kinds[i] == EntryKind::media) {
                const std::size_t m = hasher.start();
                deck.read_chunks(i, [&](std::string_view piece) { hasher.feed(m, piece); }, kHashPiece);
                // The manifest is UTF-8: a name that is not goes out repaired,
                // and the slots that name it are looked up by the same form.
                std::string shown = text::lossy_utf8(name);
                index[shown] = i;
                media.push_back(MediaRecord{std::move(shown), m});
            } else if (kinds[i] == EntryKind::part) {
                // Copied piece by piece: a part is never held whole.
                writer.begin_entry(name, options);
                deck.read_chunks(i, [&](std::string_view piece) { writer.write(piece); });
                writer.end_entry();
            } else {
                probe_entry(deck, i);
            }
        }
        digests = hasher.finish();
    }

    // Later entries of the same name replace earlier ones.
    nlohmann::json manifest = nlohmann::json::object();
    for (const MediaRecord& m : media) {
        const Sha256Digest& digest = digests[m.hashed];
        const std::string hex = text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
        // Keys come out sorted, which puts "ext" before "sha256".
        manifest[m.name] = nlohmann::json{{"ext", skeleton_media_ext(m.name)}, {"sha256", hex}};
    }

    const std::string serialized = manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    start_skeleton_manifest_entry(writer);
    writer.write(serialized);
    writer.end_entry();
    writer.finish();
    return ZeroMediaSkeleton{writer.take_bytes(), std::move(index)};
}

}  // namespace tevlo::convert
