#include "convert/media_blocks.hpp"

#include <fmt/format.h>

#include <tbb/task_group.h>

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
#include <chrono>
#include <cstdio>
namespace { using PC = std::chrono::steady_clock; double pc_s(PC::time_point a){return std::chrono::duration<double>(PC::now()-a).count();} double T_acq=0,T_write=0,T_enc=0,T_read=0,T_copy=0; }
#include "core/text.hpp"

namespace tevlo::convert {

namespace {
// Pieces handed over by the reader while a chunk is filled.
constexpr std::size_t kReadPiece = 4 << 20;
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

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

void write_asset_script_open_tag(BufferedOutput& out, std::string_view escaped_key, std::string_view escaped_mime,
                                 std::size_t byte_count) {
    out.write(fmt::format(R"(<script type="application/octet-stream" data-tq="{}" data-mime="{}" data-enc="b122" data-len="{}">)",
                          escaped_key, escaped_mime, byte_count));
}

namespace {

// Blocks of 12 MiB are independent: each is encoded on its own. While the
// converting thread reads the next chunks from the deck, up to
// kBlocksInFlight filled chunks are encoded on the task pool and one writer
// thread writes the finished blocks in document order. Memory stays fixed:
// every block owns one chunk buffer and one text buffer, allocated when the
// block is first needed and reused for every later chunk.
constexpr std::size_t kBlocksInFlight = 4;

struct Block {
    std::vector<unsigned char> chunk;
    std::unique_ptr<char[]> text;
    std::size_t filled = 0;
    std::size_t text_bytes = 0;
    bool encoded = false;
    std::string key;   // escaped
    std::string mime;  // escaped
};

class BlockPipeline {
public:
    explicit BlockPipeline(BufferedOutput& out) : out_(out), writer_([this] { write_loop(); }) {}

    ~BlockPipeline() {
        encoders_.wait();
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        writer_.join();
    }

    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    // A free block for the next chunk; waits while all blocks are in
    // flight. Throws the writer's error once it has failed.
    Block& acquire(const std::string& key, const std::string& mime) {
        auto t0=PC::now();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return error_ || !free_.empty() || blocks_.size() < kBlocksInFlight; });
        T_acq+=pc_s(t0);
        if (error_) std::rethrow_exception(error_);
        Block* b = nullptr;
        if (!free_.empty()) {
            b = free_.back();
            free_.pop_back();
        } else {
            blocks_.push_back(std::make_unique<Block>());
            b = blocks_.back().get();
            lock.unlock();
            b->chunk = alloc_chunk_buffer();
            b->text.reset(new char[base122_raw_capacity(kMediaChunkBytes)]);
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

    // Encodes the block on the pool and queues it for the writer.
    void submit(Block& b) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(&b);
        }
        encoders_.run([this, &b] {
            auto t0=PC::now();
            const std::size_t n =
                encode_base122_raw(std::span<const unsigned char>(b.chunk.data(), b.filled), b.text.get());
            {
                std::lock_guard lock(mutex_);
                b.text_bytes = n; T_enc+=pc_s(t0);
                b.encoded = true;
            }
            changed_.notify_all();
        });
    }

    // Waits until every queued block is written; throws the writer's error.
    void drain() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return error_ || (queue_.empty() && !writing_); });
        if (error_) std::rethrow_exception(error_);
    }

private:
    void write_loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || (!error_ && !queue_.empty() && queue_.front()->encoded); });
            if (stop_) return;
            Block* b = queue_.front();
            queue_.pop_front();
            writing_ = true;
            lock.unlock();
            std::exception_ptr failed;
            auto t0=PC::now();
            try {
                write_asset_script_open_tag(out_, b->key, b->mime, b->filled);
                out_.write(std::string_view(b->text.get(), b->text_bytes));
                out_.write("</script>\n");
            } catch (...) {
                failed = std::current_exception();
            }
            T_write+=pc_s(t0);
            lock.lock();
            writing_ = false;
            free_.push_back(b);
            if (failed) {
                error_ = failed;
                // Nothing after a failed write reaches the file.
                for (Block* q : queue_) free_.push_back(q);
                queue_.clear();
            }
            changed_.notify_all();
        }
    }

    BufferedOutput& out_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::vector<Block*> free_;
    std::deque<Block*> queue_;  // in document order
    bool writing_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    tbb::task_group encoders_;
    std::thread writer_;  // last: starts once the state above exists
};

}  // namespace

void write_media_script_blocks(const std::vector<CloudAssetSlot>& slots, const MediaEntryIndex& index,
                               zip::ZipReader& deck, BufferedOutput& out, const ConvertProgress& progress) {
    std::unordered_set<std::string> seen;
    const std::size_t n = std::max<std::size_t>(slots.size(), 1);
    std::size_t i = 0;
    std::optional<BlockPipeline> pipeline;

    for (const CloudAssetSlot& slot : slots) {
        ++i;
        if (!seen.insert(slot.asset_key).second) continue;
        const auto found = index.find(slot.zip_path);
        if (found == index.end()) continue;
        if (!pipeline) pipeline.emplace(out);

        const std::string key = xml_escape(slot.asset_key);
        const std::string mime = xml_escape(mime_for_extension(slot.ext));

        // The reader hands over pieces; they are gathered into full chunks so
        // that every block but a medium's last holds exactly 12 MiB.
        Block* current = nullptr;
        auto tr=PC::now();
        try {
            deck.read_chunks(
                found->second,
                [&](std::string_view piece) {
                    while (!piece.empty()) {
                        if (!current) current = &pipeline->acquire(key, mime);
                        const std::size_t take = std::min(piece.size(), kMediaChunkBytes - current->filled);
                        auto tc=PC::now();
                        std::memcpy(current->chunk.data() + current->filled, piece.data(), take);
                        T_copy+=pc_s(tc);
                        current->filled += take;
                        piece.remove_prefix(take);
                        if (current->filled == kMediaChunkBytes) {
                            Block* full = current;
                            current = nullptr;
                            pipeline->submit(*full);
                        }
                    }
                },
                getenv("RP")?atoi(getenv("RP"))<<10:kReadPiece);
        } catch (...) {
            // The chunk being filled is dropped; the blocks before it still
            // go out, and a write failure among them is the error reported.
            if (current) pipeline->release(*current);
            pipeline->drain();
            throw;
        }
        if (current) {
            if (current->filled > 0) {
                pipeline->submit(*current);
            } else {
                pipeline->release(*current);
            }
        }
        T_read+=pc_s(tr);
        fprintf(stderr,"read-loop %.2f acquire-wait %.2f copy %.2f write %.2f encode(sum) %.2f\n",T_read,T_acq,T_copy,T_write,T_enc);
        // The slot's blocks are in the file before its progress point.
        pipeline->drain();

        if (progress) {
            const double fraction = (static_cast<double>(i) / static_cast<double>(n)) * 0.5 + 0.45;
            progress(fraction, fmt::format("本地封装媒体 ({}/{})：{}", i, n, slot.asset_key));
        }
    }
}

}  // namespace tevlo::convert
