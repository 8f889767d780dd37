// The server of `tevloppt serve` for the browser tests of whole runs: the same
// start-up, router and job engine, with the cloud compile service (which
// cannot run here) replaced by the local double.
//   web_server --host 127.0.0.1 --port N --work-dir DIR
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "server/jobs/runtime.hpp"
#include "server/server.hpp"
#include "support/cloud_double.hpp"

int main(int argc, char** argv) {
    tevlo::server::ServerSettings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--host") settings.host = argv[i + 1];
        else if (flag == "--port") settings.port = static_cast<std::uint16_t>(std::stoul(argv[i + 1]));
        else if (flag == "--work-dir") settings.work_dir = argv[i + 1];
        else {
            std::fprintf(stderr, "web_server: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    try {
        tevlo::testing::CloudDouble cloud;
        tevlo::testing::UseCloudDouble use(cloud);
        tevlo::server::jobs::Runtime runtime;
        tevlo::server::run_headless_server(runtime, settings);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "web_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
