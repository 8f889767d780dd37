/*
 * Starts convert, compress, PDF and demo jobs on decks on this machine's disk and answers with the
 * new job's id. The three path handlers share one course: accept_path_job reads the JSON record,
 * checks the deck and the outputs and takes an admission ticket; the handler then fills in
 * defaults, starts the job and commits the ticket under the job's id. A step that fails hands back
 * a finished http::Reply in a variant, which the handler returns unchanged. Record values are
 * found by position, so f[n] is entry n, from zero, of the field table the handler passed. The
 * demo handler reads no body and writes its own deck before it starts a job.
 */
#include "server/api/local_path_jobs.hpp"

#include <sys/stat.h>

#include <array>
#include <variant>

#include "compress/deck_kind.hpp"
#include "convert/cloud.hpp"
#include "core/error.hpp"
#include "core/path_names.hpp"
#include "core/text.hpp"
#include "server/api/job_api.hpp"
#include "server/api/local_json_body.hpp"
#include "server/api/local_sample_deck.hpp"
#include "server/jobs/bodies.hpp"
#include "server/jobs/runtime.hpp"
#include "server/jobs/starters.hpp"

namespace tevlo::server::api {

namespace asio = boost::asio;

namespace {

// A JSON body that names a few paths needs little room; the bound keeps a
// large body out of memory.
constexpr std::size_t kJsonBodyLimit = 1 << 20;

// Content-Type is application/json or application/*+json (any letter case,
// parameters allowed), in printable ASCII and tabs.
bool is_json_content_type(std::string_view value) {
    // The whole value is checked, parameters included, so a non-ASCII byte after the semicolon
    // refuses the header too.
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return false;
    }
    // Without a semicolon, find gives npos and substr takes the whole value.
    const std::string_view essence = text::trim_ows(value.substr(0, value.find(';')));
    const auto slash = essence.find('/');
    // Both sides of the slash must hold something: "/json" and "application/" end here.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size()) return false;
    const std::string type = text::ascii_lower(essence.substr(0, slash));
    const std::string subtype = text::ascii_lower(essence.substr(slash + 1));
    // The split was at the first slash, so "application/json/x" leaves "json/x" as subtype and is
    // refused here.
    for (char c : type + subtype)
        if (c == ' ' || c == '\t' || c == '/') return false;
    if (type != "application") return false;
    // The size test asks for a name before the suffix: "problem+json" passes, a bare "+json" does
    // not.
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// The record of a path route, or the finished rejection.
using BodyResult = std::variant<std::vector<JsonFieldValue>, http::Reply>;

// The content type is settled before any of the body is read. The status then tells the cause: 415
// for the type, 413 for the size, 400 for a failed read or malformed JSON, 422 for JSON of the
// wrong shape.
asio::awaitable<BodyResult> read_json_body(http::Request& request, std::string_view record,
                                           std::span<const JsonField> fields) {
    const auto content_type = request.header("content-type");
    if (!content_type || !is_json_content_type(*content_type))
        co_return http::text_reply(415, "Expected request with `Content-Type: application/json`");
    std::string body;
    try {
        char buf[16384];
        for (;;) {
            const std::size_t n = co_await request.body->read_some(std::span<char>(buf, sizeof buf));
            if (n == 0) break;
            // Tested before the append, so the buffer never grows past the limit; a body of
            // exactly 1048576 bytes is still accepted.
            if (body.size() + n > kJsonBodyLimit)
                co_return http::text_reply(413, "Failed to buffer the request body: length limit exceeded");
            body.append(buf, n);
        }
    } catch (const http::BodyError& e) {
        co_return http::text_reply(400, std::string("Failed to buffer the request body: ") + e.what());
    }
    try {
        co_return read_json_record(body, record, fields);
    } catch (const JsonBodyError& e) {
        if (e.syntax()) co_return http::text_reply(400, std::string("Failed to parse the request body as JSON: ") + e.what());
        co_return http::text_reply(422,
                                   std::string("Failed to deserialize the JSON body into the target type: ") + e.what());
    }
}

// Handed on as sent when it holds more than white space.
std::optional<std::string> optional_text(const JsonFieldValue& v) {
    // The lossy copy serves only the test. The text goes back untouched, so " a " keeps its spaces
    // while "  " counts as not given.
    if (!v.given || text::trim_unicode_space(text::lossy_utf8(v.text)).empty()) return std::nullopt;
    return v.text;
}

// Follows symbolic links, so a link to a deck reports the deck's own device and inode. Any
// failure, a missing file or a denied folder alike, gives nullopt.
std::optional<struct stat> stat_following(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// The deck must be there and not be a folder.
std::optional<struct stat> existing_deck(const std::string& path) {
    // c_str() ends at the first NUL, so stat would look at a shorter path than the string holds:
    // "a.pptx", a NUL and "b" would be checked as "a.pptx".
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    auto st = stat_following(path);
    if (!st || S_ISDIR(st->st_mode)) return std::nullopt;
    return st;
}

// Compares device and inode rather than path text, so other spellings, symbolic links and hard
// links of the deck are all recognised. A path that cannot be looked up, such as an output not yet
// written, counts as different.
bool same_file(const struct stat& deck, const std::filesystem::path& other) {
    const auto st = stat_following(other);
    return st && st->st_dev == deck.st_dev && st->st_ino == deck.st_ino;
}

http::Reply deck_missing() { return http::error_json_reply(400, "pptx_path does not exist"); }
http::Reply output_is_input() { return http::error_json_reply(400, "output_path must differ from pptx_path"); }

// The order is part of the contract: handle_convert_path and page_outputs read by index, and a
// body sent as an array gives its values in this order. Moving an entry means changing both the
// indexes and what array clients send.
constexpr std::array<JsonField, 8> kConvertFields = {{
    {"pptx_path", JsonFieldKind::string, true},
    {"output_dir", JsonFieldKind::string},
    {"video_format", JsonFieldKind::string},
    {"theme", JsonFieldKind::string},
    {"single_file", JsonFieldKind::boolean},
    {"scorm", JsonFieldKind::boolean},
    {"watermark", JsonFieldKind::string},
    {"webhook_url", JsonFieldKind::string},
}};

// output_path holds index 1 here and in kPdfFields because chosen_output_path serves both tables.
constexpr std::array<JsonField, 7> kCompressFields = {{
    {"pptx_path", JsonFieldKind::string, true},
    {"output_path", JsonFieldKind::string},
    {"preset", JsonFieldKind::string},
    {"video_format", JsonFieldKind::string},
    {"prune_orphans", JsonFieldKind::boolean},
    {"deduplicate", JsonFieldKind::boolean},
    {"webhook_url", JsonFieldKind::string},
}};

constexpr std::array<JsonField, 5> kPdfFields = {{
    {"pptx_path", JsonFieldKind::string, true},
    {"output_path", JsonFieldKind::string},
    {"compact", JsonFieldKind::boolean},
    {"watermark", JsonFieldKind::string},
    {"webhook_url", JsonFieldKind::string},
}};

}  // namespace

namespace {

// A path request that may start its job: the record, an admission slot and
// the new job's id.
struct Accepted {
    // Values in the order of the field table given to accept_path_job.
    std::vector<JsonFieldValue> f;
    // Taken but not yet tied to a job; the handler commits it once the job is started.
    JobAdmission::Ticket ticket;
    // Chosen before the job starts, since the output check and the default output paths need the
    // job's own folder.
    jobs::JobId id;
};

// An output place the client chose: a file, or the folder a page goes into
// (as index.html), and the field that named it.
struct ChosenOutput {
    std::filesystem::path path;
    bool folder = false;
    // Names the request field in the error reply. The callbacks set it from string literals, so
    // the view stays valid.
    std::string_view field;
};

// Reads the record, checks the deck, refuses outputs that are the deck
// itself or lie in the work directory outside the job's own folder
// (`outputs` names them), and takes an admission slot.
asio::awaitable<std::variant<Accepted, http::Reply>> accept_path_job(
    http::Request& request, const jobs::ServerState& state, std::string_view record, std::span<const JsonField> fields,
    std::vector<ChosenOutput> (*outputs)(const std::vector<JsonFieldValue>&)) {
    // The order matters: the deck's stat result is needed to compare the outputs, and the id to
    // tell the job's own folder from others.
    auto body = co_await read_json_body(request, record, fields);
    if (auto* reply = std::get_if<http::Reply>(&body)) co_return std::move(*reply);
    auto& f = std::get<std::vector<JsonFieldValue>>(body);
    // All three tables put pptx_path first and mark it required.
    const auto deck = existing_deck(f[0].text);
    if (!deck) co_return deck_missing();
    jobs::JobId id = jobs::new_job_id();
    for (const auto& out : outputs(f)) {
        // A folder needs two comparisons: with the deck at /a/index.html and output_dir "/a", the
        // folder is not the deck, but the page written into it would overwrite the deck.
        if (same_file(*deck, out.path) || (out.folder && same_file(*deck, out.path / "index.html")))
            co_return output_is_input();
        // No job writes the server's own files or another job's folder.
        if (auto fault = jobs::output_place_fault(state.work_dir, id, out.path, out.folder, out.field))
            co_return http::error_json_reply(400, *fault);
    }
    // The slot comes last, so a request refused for its body, deck or output never takes one.
    auto ticket = job_admission(state)->try_admit(*state.jobs, request.client);
    if (!ticket) co_return too_many_jobs_reply();
    co_return Accepted{std::move(f), std::move(*ticket), std::move(id)};
}

// Without an output_dir the list is empty and the output checks are skipped; the handler then
// picks a place in the job's own folder.
std::vector<ChosenOutput> page_outputs(const std::vector<JsonFieldValue>& f) {
    if (!f[1].given) return {};
    return {{f[1].text, true, "output_dir"}};
}

}  // namespace

asio::awaitable<http::Reply> handle_convert_path(http::Request& request, jobs::ServerState state) {
    // The page is written as index.html in the output folder: neither may be the deck.
    auto accepted = co_await accept_path_job(request, state, "ConvertPathReq", kConvertFields, page_outputs);
    if (auto* reply = std::get_if<http::Reply>(&accepted)) co_return std::move(*reply);
    // These names refer into `accepted`, which lives in the coroutine frame, so the assignment to
    // id below changes the stored id.
    auto& [f, ticket, id] = std::get<Accepted>(accepted);
    const std::filesystem::path output_dir =
        f[1].given ? std::filesystem::path(f[1].text) : state.work_dir / id / "published";
    // HEVC stands both when the field is absent and when parse_video_format yields nothing for its
    // text; a bad name does not fail the request.
    convert::VideoFormat format = convert::VideoFormat::hevc;
    if (f[2].given)
        if (auto x = parse_video_format(f[2].text)) format = *x;
    const std::string theme = f[3].given ? f[3].text : "dark";
    // `given` tells a sent false from a missing field: false sent gives false, absent or null
    // gives true.
    const bool single_file = f[4].given ? f[4].flag : true;
    const bool scorm = f[5].given ? f[5].flag : false;
    id = jobs::start_convert_job(jobs::clone_server_state(state), id, f[0].text, output_dir, format, theme,
                                 single_file, scorm, true, optional_text(f[6]), optional_text(f[7]),
                                 loopback_client(request));
    // Commits the id that the start call returned, which is also the one in the reply.
    ticket.commit(id);
    co_return job_created_reply(id, "/preview/" + id + "/published/index.html", false);
}

namespace {

std::vector<ChosenOutput> chosen_output_path(const std::vector<JsonFieldValue>& f) {
    if (!f[1].given) return {};
    return {{f[1].text, false, "output_path"}};
}

}  // namespace

asio::awaitable<http::Reply> handle_compress_path(http::Request& request, jobs::ServerState state) {
    auto accepted = co_await accept_path_job(request, state, "CompressPathReq", kCompressFields, chosen_output_path);
    if (auto* reply = std::get_if<http::Reply>(&accepted)) co_return std::move(*reply);
    auto& [f, ticket, id] = std::get<Accepted>(accepted);
    // The default file lies in the job's folder and takes its name from the deck's stem; a chosen
    // path is used as sent.
    const std::filesystem::path output =
        f[1].given ? std::filesystem::path(f[1].text)
                   : compress::slimmed_deck_path(state.work_dir / id, text::stored_name(fs::input_stem(f[0].text)),
                                                 "_压缩版", f[0].text);
    compress::CompressOptions options;
    options.preset = f[2].given ? media::parse_preset(f[2].text) : compress::CompressPreset::balanced;
    // Three cases: an absent field means HEVC, an unrecognised choice means HEVC through value_or,
    // and only a choice parsed as false turns it off.
    options.use_hevc = !f[3].given || parse_hevc_choice(f[3].text).value_or(true);
    options.prune_orphans = f[4].given ? f[4].flag : true;
    options.deduplicate = f[5].given ? f[5].flag : true;
    id = jobs::start_compress_job(jobs::clone_server_state(state), id, f[0].text, output, options, optional_text(f[6]),
                                  loopback_client(request));
    ticket.commit(id);
    co_return job_created_reply(id, std::nullopt, true);
}

asio::awaitable<http::Reply> handle_pdf_path(http::Request& request, jobs::ServerState state) {
    auto accepted = co_await accept_path_job(request, state, "PdfPathReq", kPdfFields, chosen_output_path);
    if (auto* reply = std::get_if<http::Reply>(&accepted)) co_return std::move(*reply);
    auto& [f, ticket, id] = std::get<Accepted>(accepted);
    // The default file on disk has a fixed name, which the preview address below uses; the
    // download name is built separately from the deck's stem.
    const std::filesystem::path output = f[1].given ? std::filesystem::path(f[1].text) : state.work_dir / id / "output.pdf";
    id = jobs::start_pdf_job(jobs::clone_server_state(state), id, f[0].text, output,
                             jobs::download_name(fs::input_stem(f[0].text), ".pdf"),
                             f[2].given && f[2].flag, optional_text(f[3]), optional_text(f[4]),
                             loopback_client(request));
    ticket.commit(id);
    co_return job_created_reply(id, "/preview/" + id + "/output.pdf", true);
}

namespace {

// The "lang" of a query ("a=1&lang=zh"); form-encoded. Fails when "lang"
// comes twice or cannot be decoded.
std::variant<std::optional<std::string>, http::Reply> demo_lang(const http::Request& request) {
    std::optional<std::string> lang;
    std::string_view q = request.query;
    while (!q.empty()) {
        const auto amp = q.find('&');
        const std::string_view pair = q.substr(0, amp);
        // Moves past this pair before looking at it, so each `continue` below still advances the
        // loop.
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        // Plus signs turn into spaces before the percent decoding, so an encoded plus survives:
        // "a+b" becomes "a b", "a%2Bb" becomes "a+b".
        auto decode = [](std::string_view s) {
            std::string plus(s);
            for (char& c : plus)
                if (c == '+') c = ' ';
            return http::percent_decode(plus);
        };
        const auto key = decode(pair.substr(0, eq));
        // A key without "=" gets an empty value, so a bare "lang" counts as given and the "en"
        // default is not used.
        const auto value = decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        // Checked ahead of the key's name, so a badly encoded pair fails the request even when it
        // is not "lang".
        if (!key || !value || !text::is_valid_utf8(*key) || !text::is_valid_utf8(*value))
            return http::text_reply(400, "Failed to deserialize query string: invalid encoding");
        if (*key != "lang") continue;
        if (lang) return http::text_reply(400, "Failed to deserialize query string: duplicate field `lang`");
        lang = *value;
    }
    return lang;
}

}  // namespace

asio::awaitable<http::Reply> handle_demo(http::Request& request, jobs::ServerState state) {
    auto parsed = demo_lang(request);
    if (auto* reply = std::get_if<http::Reply>(&parsed)) co_return std::move(*reply);
    const std::string lang = std::get<std::optional<std::string>>(parsed).value_or("en");

    // Admission comes before the folder is made, so a refused request writes nothing to disk.
    auto ticket = job_admission(state)->try_admit(*state.jobs, request.client);
    if (!ticket) co_return too_many_jobs_reply();
    // Declared outside the lambda, which fills them by reference on the blocking pool; the
    // awaiting frame keeps them alive meanwhile.
    NewJobDir dir;
    std::filesystem::path deck;
    try {
        co_await jobs::run_blocking(state.blocking, [&] {
            dir = create_job_dir(state.work_dir);
            deck = dir.path / sample_deck_file_name(lang);
            write_sample_deck(deck, lang);
            return 0;
        });
    } catch (const Error& e) {
        co_return http::error_json_reply(500, e.message());
    }
    // HTML5 and PDF only where this build has a compile service to make them:
    // the sample is there to succeed.
    const bool compile = convert::cloud_compile_configured();
    // The job takes the id of the folder just created, so deck and results share that folder.
    const jobs::JobId id = jobs::start_process_job(
        jobs::clone_server_state(state), dir.id, deck, dir.path, true, compile, compile, compress::CompressPreset::balanced,
        convert::VideoFormat::hevc, "dark", true, false, true, std::nullopt, std::nullopt, loopback_client(request));
    ticket->commit(id);
    co_return job_created_reply(id, std::nullopt, false);
}

}  // namespace tevlo::server::api
