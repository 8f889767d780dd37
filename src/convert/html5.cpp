/*
 * Turns a PPTX deck into one HTML page: a skeleton of the deck goes out to be compiled, and the
 * reply's pieces are written around media blocks made from the local deck. The path overload opens
 * the result file, passes it to the overload that does the work, and commits once that returns.
 * The progress printers measure elapsed time from a start point their caller supplies.
 */
#include "convert/html5.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include "convert/cloud.hpp"
#include "convert/media_blocks.hpp"
#include "convert/output_file.hpp"
#include "convert/skeleton.hpp"
#include "core/compound_file.hpp"
#include "core/error.hpp"
#include "core/path_names.hpp"

namespace tevlo::convert {

namespace {

std::string system_message(int err) { return std::strerror(err); }

}  // namespace

std::string default_deck_title() { return "Presentation"; }

std::string deck_title_for(const std::filesystem::path& input) {
    return fs::file_stem_text(input).value_or(default_deck_title());
}

CloudCompileMeta thin_convert_html5(const std::filesystem::path& input, const std::filesystem::path& output,
                                    const ThinConvertOptions& options, const ConvertProgress& progress) {
    // A build without a compile service stops here, before the deck is read.
    require_cloud_compile();
    // An exception from the conversion leaves this function before commit() is reached.
    fs::ResultFile page(output, fs::permissions_of(input, kPageFileMode));
    CloudCompileMeta meta = thin_convert_html5(input, page, options, progress);
    page.commit();
    return meta;
}

CloudCompileMeta thin_convert_html5(const std::filesystem::path& input, fs::ResultFile& output,
                                    const ThinConvertOptions& options, const ConvertProgress& progress) {
    // Checked here too, since this overload can be called directly; it never commits, which stays
    // with the owner of `output`.
    require_cloud_compile();
    // `progress` may be an empty function, and calling one would throw.
    const auto report = [&](double fraction, const std::string& message) {
        if (progress) progress(fraction, message);
    };
    report(0.08, "正在提取零媒体 XML 骨架（音视频与图片 100% 保留在本地）...");

    {
        // Opened only to learn why the file can't be read; errno is saved before formatting can
        // change it.
        const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            throw Error(fmt::format("Cannot open {}", input.string()), {system_message(err)});
        }
        ::close(fd);
    }
    zip::ZipReader deck = [&] {
        try {
            // UnreadableDeck is caught ahead of the general handler so that it leaves unwrapped.
            return zip::ZipReader::open(input);
        } catch (const office::UnreadableDeck&) {
            throw;  // says all there is to say
        } catch (const std::exception& e) {
            throw Error::wrap("Invalid PPTX archive", e);
        }
    }();

    ZeroMediaSkeleton skeleton = build_zero_media_skeleton(deck);
    report(0.24, fmt::format("正在将 {:.1f} KB 骨架送往授权云端核心引擎编译（媒体 0 字节上传）...",
                             static_cast<double>(skeleton.zip_bytes.size()) / 1024.0));

    // A title that is set but empty is used as it is; only an unset one falls back to the file
    // name.
    const std::string title = options.title ? *options.title : deck_title_for(input);
    // Only zip_bytes is moved from; media_index is still needed for the media blocks below.
    CloudCompileResponse reply = request_cloud_compile(std::move(skeleton.zip_bytes), title, options);
    report(0.45, "云端编译完成，正在本地流式封装音视频与图片（Base122）...");

    BufferedOutput out(output);
    out.write(reply.head_prefix);
    if (reply.packed_script_tag) out.write(*reply.packed_script_tag);
    out.write(reply.fonts_html);
    write_media_script_blocks(reply.asset_slots, skeleton.media_index, deck, out, progress);
    out.write(reply.body_suffix);
    out.flush();

    report(1.0, "单文件 HTML5 本地封装完成");
    out.close();
    return std::move(reply.meta);
}

void print_convert_progress(std::chrono::steady_clock::time_point start, double fraction,
                            const std::string& message) {
    // A start later than now counts as 0 seconds.
    const double secs = std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // For example, 3.21 s and a fraction of 0.24 print "[  3.2s]  24%".
    fmt::print(stdout, "      [{:5.1f}s] {:3.0f}% {}\n", secs, fraction * 100.0, message);
    std::fflush(stdout);
}

void print_pdf_progress(std::chrono::steady_clock::time_point start, const std::string& message) {
    const double secs = std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    fmt::print(stdout, "      [{:5.1f}s] {}\n", secs, message);
    // Without the flush, lines could sit in the buffer when stdout is a pipe.
    std::fflush(stdout);
}

}  // namespace tevlo::convert
