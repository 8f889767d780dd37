#include "convert/media_blocks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "convert/base122.hpp"
#include "convert/detail/large_buffer.hpp"
#include "core/machine.hpp"
#include "core/text.hpp"

namespace tevlo::convert {

namespace {
// Pieces handed over by the reader while a chunk is filled.
constexpr std::size_t kReadPiece = 1 << 20;
// A key or path of the reply as a progress line shows it.
constexpr std::size_t kShownKeyBytes = 200;
}  // namespace

std::vector<unsigned char> alloc_chunk_buffer() { return std::vector<unsigned char>(kMediaChunkBytes, 0); }

std::string_view mime_for_extension(std::string_view ext) {
    const std::string e = text::ascii_lower(ext);
    if (e == "png") return "image/png";
    if (e == "jpg" || e == "jpeg") return "image/jpeg";
    if (e == "gif") return "image/gif";
    if (e == "svg") return "image/svg+xml";
    if (e == "bmp") return "image/bmp";
    if (e == "webp") return "image/webp";
    if (e == "mp4" || e == "m4v" || e == "mov") return "video/mp4";
    if (e == "webm") return "video/webm";
    if (e == "mp3") return "audio/mpeg";
    if (e == "m4a") return "audio/mp4";
    if (e == "wav") return "audio/wav";
    if (e == "ogg") return "audio/ogg";
    return "application/octet-stream";
}

std::string xml_escape(std::string_view text) { return text::escape_markup(text); }

void write_asset_script_open_tag(BufferedOutput& out, std::string_view escaped_key, std::string_view escaped_mime,
                                 std::size_t byte_count) {
    out.write(fmt::format(R"(<script type="application/octet-stream" data-tq="{}" data-mime="{}" data-enc="b122" data-len="{}">)",
                          escaped_key, escaped_mime, byte_count));
}

namespace {

// Blocks of 12 MiB are independent: each is encoded on its own. While the
// converting thread reads the next chunks from the deck, a few encoder
// threads encode the filled chunks and one writer thread writes the
// finished blocks in document order. Memory stays fixed: every block owns
// one chunk buffer and one text buffer, allocated when the block is first
// needed and reused for every later chunk, and at most kBlocksInFlight
// blocks exist. Plain threads that sleep while idle keep the cores free for
// the reader (a busy-waiting pool slows it down on a loaded machine).
constexpr std::size_t kBlocksInFlight = 4;
constexpr unsigned kEncoderThreads = 3;

struct Block {
    detail::LargeBuffer chunk;
    detail::LargeBuffer text;
    std::size_t filled = 0;
    std::size_t text_bytes = 0;
    bool encoded = false;
    std::string key;   // escaped
    std::string mime;  // escaped
};

class BlockPipeline {
public:
    explicit BlockPipeline(BufferedOutput& out) : out_(out) {
        const unsigned encoders = std::min(kEncoderThreads, machine::logical_cpus());
        try {
            for (unsigned k = 0; k < encoders; ++k) threads_.emplace_back([this] { encode_loop(); });
            threads_.emplace_back([this] { write_loop(); });
        } catch (...) {
            stop_threads();
            throw;
        }
    }

    ~BlockPipeline() { stop_threads(); }

    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    // A free block for the next chunk; waits while all blocks are in
    // flight. Throws the writer's error once it has failed.
    Block& acquire(const std::string& key, const std::string& mime) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return error_ || !free_.empty() || blocks_.size() < kBlocksInFlight; });
        if (error_) std::rethrow_exception(error_);
        Block* b = nullptr;
        if (!free_.empty()) {
            b = free_.back();
            free_.pop_back();
        } else {
            blocks_.push_back(std::make_unique<Block>());
            b = blocks_.back().get();
            lock.unlock();
            b->chunk = detail::LargeBuffer(kMediaChunkBytes);
            b->text = detail::LargeBuffer(base122_raw_capacity(kMediaChunkBytes));
        }
        b->filled = 0;
        b->encoded = false;
        b->key = key;
        b->mime = mime;
        return *b;
    }

    // Gives back a block that is not to be written.
    void release(Block& b) {
        {
            std::lock_guard lock(mutex_);
            free_.push_back(&b);
        }
        changed_.notify_all();
    }

    // Queues the block for encoding and then writing.
    void submit(Block& b) {
        {
            std::lock_guard lock(mutex_);
            to_encode_.push_back(&b);
            to_write_.push_back(&b);
        }
        changed_.notify_all();
    }

    // Waits until every queued block is written; throws the writer's error.
    void drain() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return error_ || (to_write_.empty() && !writing_); });
        if (error_) std::rethrow_exception(error_);
    }

private:
    void stop_threads() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    void encode_loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || !to_encode_.empty(); });
            if (stop_) return;
            Block* b = to_encode_.front();
            to_encode_.pop_front();
            lock.unlock();
            const std::size_t n =
                encode_base122_raw(std::span<const unsigned char>(b->chunk.data(), b->filled), b->text.chars());
            lock.lock();
            b->text_bytes = n;
            b->encoded = true;
            changed_.notify_all();
        }
    }

    void write_loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || (!error_ && !to_write_.empty() && to_write_.front()->encoded); });
            if (stop_) return;
            Block* b = to_write_.front();
            to_write_.pop_front();
            writing_ = true;
            lock.unlock();
            std::exception_ptr failed;
            try {
                write_asset_script_open_tag(out_, b->key, b->mime, b->filled);
                out_.write(std::string_view(b->text.chars(), b->text_bytes));
                out_.write("</script>\n");
            } catch (...) {
                failed = std::current_exception();
            }
            lock.lock();
            writing_ = false;
            free_.push_back(b);
            if (failed) {
                error_ = failed;
                // Nothing after a failed write reaches the file. Blocks still
                // being encoded come back to the free list once done.
                for (Block* q : to_write_)
                    if (q->encoded) free_.push_back(q);
                to_write_.clear();
            }
            changed_.notify_all();
        }
    }

    BufferedOutput& out_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::vector<Block*> free_;
    std::deque<Block*> to_encode_;
    std::deque<Block*> to_write_;  // in document order
    bool writing_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    std::vector<std::thread> threads_;
};

}  // namespace

MediaBlocksSummary write_media_script_blocks(const std::vector<CloudAssetSlot>& slots, const MediaEntryIndex& index,
                                             zip::ZipReader& deck, BufferedOutput& out, const ConvertProgress& progress) {
    MediaBlocksSummary summary;
    std::unordered_set<std::string_view> seen;     // keys, viewed in `slots`
    std::unordered_set<std::uint64_t> written;     // entry numbers
    const std::size_t n = std::max<std::size_t>(slots.size(), 1);
    std::size_t i = 0;
    std::optional<BlockPipeline> pipeline;

    for (const CloudAssetSlot& slot : slots) {
        ++i;
        if (!seen.insert(slot.asset_key).second) continue;
        const auto found = index.find(slot.zip_path);
        if (found == index.end()) {
            if (summary.unknown_slots++ == 0) summary.first_unknown_path = slot.zip_path;
            continue;
        }
        // A medium goes into the page once, under the first key that names it.
        if (!written.insert(found->second).second) continue;
        if (!pipeline) pipeline.emplace(out);

        const std::string key = xml_escape(slot.asset_key);
        const std::string mime = xml_escape(mime_for_extension(slot.ext));

        // The reader hands over pieces; they are gathered into full chunks so
        // that every block but a medium's last holds exactly 12 MiB.
        Block* current = nullptr;
        bool any = false;
        try {
            deck.read_chunks(
                found->second,
                [&](std::string_view piece) {
                    while (!piece.empty()) {
                        if (!current) current = &pipeline->acquire(key, mime);
                        const std::size_t take = std::min(piece.size(), kMediaChunkBytes - current->filled);
                        std::memcpy(current->chunk.data() + current->filled, piece.data(), take);
                        current->filled += take;
                        piece.remove_prefix(take);
                        if (current->filled == kMediaChunkBytes) {
                            Block* full = current;
                            current = nullptr;
                            any = true;
                            pipeline->submit(*full);
                        }
                    }
                },
                kReadPiece);
        } catch (...) {
            // The chunk being filled is dropped; the blocks before it still
            // go out, and a write failure among them is the error reported.
            if (current) pipeline->release(*current);
            pipeline->drain();
            throw;
        }
        if (current && current->filled == 0) {
            pipeline->release(*current);
            current = nullptr;
        }
        // An empty medium still gets its (empty) block.
        if (!current && !any) current = &pipeline->acquire(key, mime);
        if (current) pipeline->submit(*current);
        // The slot's blocks are in the file before its progress point.
        pipeline->drain();

        if (progress) {
            const double fraction = (static_cast<double>(i) / static_cast<double>(n)) * 0.5 + 0.45;
            progress(fraction, fmt::format("本地封装媒体 ({}/{})：{}", i, n, text::shown_text(slot.asset_key, kShownKeyBytes)));
        }
    }
    return summary;
}

std::string unknown_slots_notice(const MediaBlocksSummary& summary) {
    return fmt::format("⚠ 云端回复中有 {} 个媒体槽位未对应本课件的任何媒体，已跳过（首个：{}）", summary.unknown_slots,
                       text::shown_text(summary.first_unknown_path, kShownKeyBytes));
}

}  // namespace tevlo::convert
