#include "cli/launch.hpp"

#include "core/error.hpp"
#include "core/fs.hpp"

namespace tevlo::cli {

std::filesystem::path default_work_dir() { return fs::temp_root() / "TevloPPT-jobs"; }

void launch_ui(const LaunchSettings&) { throw Error("the local server is not part of this build yet"); }

void launch_serve(const Serve&) { throw Error("the local server is not part of this build yet"); }

}  // namespace tevlo::cli
