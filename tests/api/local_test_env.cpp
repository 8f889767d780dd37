/*
 * Points HOME at a scratch folder holding a user-dirs.dirs file.
 */
#include "local_test_env.hpp"

namespace tevlo::server::api::test {

TestHome::TestHome()
    : dir_("tevlo-local-home-"),
      home_("HOME", dir_.path().string()),
      profile_("USERPROFILE", std::nullopt),
      config_("XDG_CONFIG_HOME", std::nullopt) {
    // Only .config is created; Dl stays absent, so its appearance shows that something was saved.
    std::filesystem::create_directories(dir_.path() / ".config");
    fs::write_file(dir_.path() / ".config" / "user-dirs.dirs",
                   "# written by the test\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
}

}  // namespace tevlo::server::api::test
