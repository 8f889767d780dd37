// Start-up of every server mode: work directory, state, router, takeover,
// bind with retries, pid file, banner, serving and the clean-up after it.
#include <utility>  // before Asio (coroutines)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/interrupt.hpp"
#include "core/process.hpp"
#include "core/result_file.hpp"
#include "platform/shell.hpp"
#include "server/api/job_api.hpp"
#include "server/http/server.hpp"
#include "server/jobs/retention.hpp"
#include "server/server.hpp"
#include "server/takeover.hpp"
#include "server/work_dir_lock.hpp"

namespace tevlo::server {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// How long a newer instance on the same port waits, after asking the older
// one to stop, for it to give up the work directory: as long as a handoff.
constexpr std::chrono::milliseconds kLockAfterTakeover = kHandoffWait;
// How long a start waits for its turn while another start on the same work
// directory takes over and binds: that one's takeover may take a handoff's
// wait, a forced end's wait and its pause, and its bind retries.
constexpr std::chrono::milliseconds kStartTurnWait = 3 * kHandoffWait;

struct Prepared {
    WorkDirLock lock;  // released last, after the pid file is cleaned up
    jobs::ServerState state;
    std::shared_ptr<http::StopLatch> stop;
    jobs::ShutdownSignal::Registration relay;
    std::shared_ptr<const http::Router> router;
    std::optional<tcp::acceptor> listener;
    tcp::endpoint bound;
    std::filesystem::path pid_path;
};

std::string endpoint_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Put in place by a rename: whatever lies at the name (a link, a file with
// another link to it) is replaced, never written through. Anything there
// that is no regular file nor folder (a FIFO, a socket, a link) is no pid
// file: it goes first.
void write_pid_file(const std::filesystem::path& path, std::uint16_t port) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
    try {
        fs::ResultFile file(path, 0600);
        const std::string text = fmt::format("{}:{}\n", fs::current_pid(), port);
        if (::write(file.fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return;
        file.commit();
    } catch (const std::exception&) {
        // serving goes on without a pid file
    }
}

// The start of a stop (the shutdown signal: SIGINT, SIGTERM, SIGHUP, a handoff):
// says how many running jobs it ends, has in-process work (the encoders)
// give up, and ends the jobs' children at once, on a thread of its own so
// that the thread that fired goes on. Jobs cut short end as when their
// encoder fails; no new child is started.
void begin_stop(const jobs::AsyncSemaphore& slots, std::size_t max_concurrency) {
    const std::size_t running = jobs::running_jobs(slots, max_concurrency);
    if (running > 0) {
        const std::string line = running == 1 ? std::string("stopping: 1 running job is being ended\n")
                                               : fmt::format("stopping: {} running jobs are being ended\n", running);
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    interrupt::request_stop();
    try {
        std::thread([] { process::end_children(); }).detach();
    } catch (const std::system_error&) {
        process::end_children();  // no thread to spare: here, then
    }
}

// The work directory's lock, taken in this start's turn: starts on one work
// directory take turns from before they look at its holder until they serve,
// so each decides alone. The holder of the lock (as the kernel names it) on
// the same port is the older server: it is asked to stop (`took_over`) and
// its end awaited. Any other holder (another port, or one that would not
// stop) ends the start. A pid file is not read: it names nobody.
WorkDirLock lock_work_dir(const std::filesystem::path& work_dir, std::uint16_t port, bool& took_over) {
    WorkDirLock lock = WorkDirLock::open(work_dir);
    if (!lock.begin_start(kStartTurnWait)) throw Error(work_dir_in_use_message(work_dir, lock.holder()));
    if (lock.take()) return lock;
    WorkDirHolder holder = lock.holder();
    if (port != 0 && holder.port == port) {
        stop_older_server(holder.locked_by, port, [&lock] { return lock.holder().locked_by; });
        took_over = true;
        if (lock.take(kLockAfterTakeover)) return lock;
        holder = lock.holder();
    }
    throw Error(work_dir_in_use_message(work_dir, holder));
}

Prepared prepare(jobs::Runtime& runtime, const std::filesystem::path& work_dir, std::string_view host,
                 std::uint16_t port, std::size_t max_concurrency, std::size_t max_jobs, std::chrono::seconds retention) {
    if (max_concurrency == 0) max_concurrency = 1;
    // Serving sizes its connection cap from this limit.
    raise_descriptor_limit();
    prepare_work_dir(work_dir);
    Prepared p{{}, jobs::make_server_state(runtime, work_dir, max_concurrency), std::make_shared<http::StopLatch>(), {},
               nullptr, std::nullopt, {}, work_dir / std::string(pid_file_name)};
    // From here on a shutdown is latched: fired before serving begins, it
    // still stops the server as soon as it serves.
    p.relay = p.state.shutdown_signal.on_fire([stop = p.stop, slots = p.state.execution_slots,
                                               max = p.state.max_concurrency] {
        begin_stop(slots, max);
        stop->request_stop();
    });
    api::job_admission(p.state)->set_max_jobs(max_jobs);
    p.router = std::make_shared<http::Router>(build_router(p.state));
    const tcp::endpoint endpoint = parse_listen_address(host, port);
    // One server per work directory, from before the pid file and the sweep
    // of old job folders until it has stopped.
    bool took_over = false;
    p.lock = lock_work_dir(work_dir, port, took_over);
    p.lock.record(port);
    // An instance of another work directory may serve the port: it is asked,
    // never signalled.
    if (port != 0 && !took_over) takeover_older_instance(port);
    for (int attempt = 0; attempt < 25; ++attempt) {
        try {
            p.listener.emplace(http::bind_listener(runtime.executor(), endpoint));
            break;
        } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::address_in_use || attempt == 24) throw Error(e.code().message());
            if (attempt == 0 && port != 0) takeover_older_instance(port);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    p.bound = p.listener->local_endpoint();
    p.state.port->store(p.bound.port());
    p.lock.record(p.bound.port());
    write_pid_file(p.pid_path, p.bound.port());
    // Job folders of an earlier run (any older instance has been taken over
    // by now) go once they have outlived the retention time; the rest are
    // swept later, as this run's finished jobs are.
    jobs::remove_stale_job_folders(work_dir, retention, p.state.jobs.get());
    // Temporary folders that killed runs of this user left (none that a
    // live run holds) go now rather than at the first job.
    fs::sweep_stale_temp_dirs();
    jobs::start_retention_sweeps(p.state, retention);
    return p;
}

}  // namespace

void remove_pid_file_if_ours(const std::filesystem::path& path) {
    // Never waited on: anything but a regular file in its place is not ours.
    const auto text = read_record_file(path);
    if (text && text->starts_with(fmt::format("{}:", fs::current_pid()))) ::unlink(path.c_str());
}

void run_server(jobs::Runtime& runtime, const ServerSettings& settings) {
    Prepared p = prepare(runtime, settings.work_dir, settings.host, settings.port, settings.max_concurrency,
                         settings.max_jobs, settings.retention);
    runtime.start();
    // SIGINT, SIGTERM and SIGHUP (a closed terminal; unless started under
    // nohup) stop the server gracefully, as the shutdown signal does.
    auto signals = std::make_shared<asio::signal_set>(runtime.io());
    const sigset_t stop_signals = interrupt::stop_signals();
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        if (sigismember(&stop_signals, sig) == 1) signals->add(sig);
    signals->async_wait([shutdown = p.state.shutdown_signal](const boost::system::error_code& ec, int) mutable {
        if (!ec) shutdown.fire();
    });

    if (settings.on_bound) settings.on_bound(p.bound.port());
    std::fputs(fmt::format("TevloPPT server listening on http://{} (pid={}, max_concurrency={})\n",
                           endpoint_text(p.bound), fs::current_pid(), p.state.max_concurrency)
                   .c_str(),
               stdout);
    std::fflush(stdout);
    if (settings.open_browser) {
        const std::string host = settings.host == "0.0.0.0" ? std::string("127.0.0.1") : settings.host;
        platform::open_with_shell(fmt::format("http://{}:{}", host, p.bound.port()));
    }

    http::ServerLimits limits;
    limits.max_connections_per_address = settings.max_connections_per_client;
    auto served = asio::co_spawn(runtime.io(),
                                 http::serve_until_stopped(std::move(*p.listener), p.router, p.stop, limits),
                                 asio::use_future);
    // Serving: the next start on this work directory may take its turn.
    p.lock.end_start();
    served.get();
    // The jobs' children (ffmpeg, the browser) have been ended as the stop
    // began, and none is started after.
    process::end_children();
    std::promise<void> cancelled;
    asio::post(runtime.io(), [signals, &cancelled] {
        boost::system::error_code ec;
        signals->cancel(ec);
        cancelled.set_value();
    });
    cancelled.get_future().wait();
    // Jobs cut short by the stop end here, while this process still holds
    // the work directory and its pid file names it: a newer instance waiting
    // for the folder finds this one until its last job has cleaned up.
    runtime.stop();
    runtime.join();
    remove_pid_file_if_ours(p.pid_path);
}

void run_headless_server(jobs::Runtime& runtime, ServerSettings settings) {
    settings.open_browser = false;
    run_server(runtime, settings);
}

DesktopServer start_desktop_server(jobs::Runtime& runtime, const std::filesystem::path& work_dir,
                                   std::size_t max_concurrency, std::uint16_t port, std::chrono::seconds retention,
                                   std::optional<std::size_t> max_connections_per_client) {
    auto p = std::make_shared<Prepared>(
        prepare(runtime, work_dir, "127.0.0.1", port, max_concurrency, api::default_max_jobs, retention));
    runtime.start();
    DesktopServer out;
    out.port = p->bound.port();
    out.page_url = fmt::format("http://127.0.0.1:{}/?desktop=1", out.port);
    out.shutdown = p->state.shutdown_signal;
    auto listener = std::move(*p->listener);
    out.served = asio::co_spawn(
                     runtime.io(),
                     [p, listener = std::move(listener), max_connections_per_client]() mutable -> asio::awaitable<void> {
                         http::ServerLimits limits;
                         limits.max_connections_per_address = max_connections_per_client;
                         co_await http::serve_until_stopped(std::move(listener), p->router, p->stop, limits);
                         remove_pid_file_if_ours(p->pid_path);
                     },
                     asio::use_future)
                     .share();
    // Serving: the next start on this work directory may take its turn.
    p->lock.end_start();
    return out;
}

}  // namespace tevlo::server
