#pragma once
// A running runtime and server state over a private work folder, with
// helpers that wait (generously) for a job to reach a state.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "server/jobs/record.hpp"
#include "server/jobs/runtime.hpp"
#include "server/jobs/state.hpp"

namespace tevlo::server::jobs::testing {

inline std::filesystem::path test_deck(const std::string& name) {
    return std::filesystem::path(TEVLO_TESTDATA_DIR) / name;
}

class JobsFixture : public ::testing::Test {
protected:
    explicit JobsFixture(std::size_t slots = 2) : runtime_(4, 8), tmp_("tevlo_jobs_test_") {
        runtime_.start();
        state_ = make_server_state(runtime_, tmp_.path() / "work", slots);
        std::filesystem::create_directories(state_.work_dir);
    }
    ~JobsFixture() override {
        state_.shutdown_signal.fire();
        runtime_.stop();
        runtime_.join();
    }

    const std::filesystem::path& tmp() const { return tmp_.path(); }

    // Polls the store until `pred` holds for the job's record (or the limit passes).
    std::optional<JobRecord> wait_for(const JobId& id, const std::function<bool(const JobRecord&)>& pred,
                                      std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto r = state_.jobs->snapshot(id);
            if (r && pred(*r)) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }
    std::optional<JobRecord> wait_final(const JobId& id, std::chrono::seconds limit = std::chrono::seconds(120)) {
        return wait_for(id, [](const JobRecord& r) { return is_final(r.state); }, limit);
    }

    // Runs a coroutine on the runtime and waits for its result.
    template <typename T>
    T run(asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(120)) {
        std::promise<T> p;
        auto f = p.get_future();
        asio::co_spawn(runtime_.executor(), std::move(aw), [&p](std::exception_ptr e, T v) {
            if (e) p.set_exception(e);
            else p.set_value(std::move(v));
        });
        if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine timed out");
        return f.get();
    }

    Runtime runtime_;
    fs::TempDir tmp_;
    ServerState state_;
};

}  // namespace tevlo::server::jobs::testing
