#pragma once
// The four ways a job enters the engine. Each builds the queued record,
// opens the job's channel, registers both in the store and spawns the job
// task, then returns at once; the work starts when the task gets a slot.
//
// Each returns the id the job was registered under: `job_id` itself, or a
// freshly drawn id when `job_id` was already in use (an id is never reused).
// `loopback_client`: the creating request came from a loopback peer; only
// then may the webhook target a loopback address.
#include <filesystem>
#include <optional>
#include <string>

#include "compress/compress.hpp"
#include "convert/player_options.hpp"
#include "server/jobs/record.hpp"
#include "server/jobs/state.hpp"

namespace tevlo::server::jobs {

using convert::VideoFormat;

// `compact` is accepted and has no effect.
JobId start_pdf_job(ServerState state, JobId job_id, std::filesystem::path input_path,
                    std::filesystem::path output_path, std::string output_name, bool compact,
                    std::optional<std::string> watermark, std::optional<std::string> webhook_url,
                    bool loopback_client);

JobId start_compress_job(ServerState state, JobId job_id, std::filesystem::path input_path,
                         std::filesystem::path output_path, compress::CompressOptions options,
                         std::optional<std::string> webhook_url, bool loopback_client);

JobId start_process_job(ServerState state, JobId job_id, std::filesystem::path input_path,
                        std::filesystem::path job_dir, bool out_pptx, bool out_html, bool out_pdf,
                        compress::CompressPreset preset, VideoFormat video_format, std::string theme,
                        bool single_file, bool scorm, bool disable_media_download,
                        std::optional<std::string> watermark, std::optional<std::string> webhook_url,
                        bool loopback_client);

JobId start_convert_job(ServerState state, JobId job_id, std::filesystem::path input_path,
                        std::filesystem::path output_dir, VideoFormat video_format, std::string theme,
                        bool single_file, bool scorm, bool disable_media_download,
                        std::optional<std::string> watermark, std::optional<std::string> webhook_url,
                        bool loopback_client);

}  // namespace tevlo::server::jobs
