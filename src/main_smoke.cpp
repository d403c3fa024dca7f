// Until the window exists: start, set up the log, read the settings, say what was found.
#include <cstdio>

#include "base/text.hpp"
#include "core/common/log.hpp"
#include "core/common/paths.hpp"
#include "core/common/settings.hpp"
#include "core/program/app.hpp"

int main() {
    using namespace tarvik;
    AppPaths paths = app_paths(program_data_folder());
    init_logging(paths.log_folder);
    auto settings = load_settings(paths.settings_file);
    log_info(std::string(kProductName) + " " + std::string(kProductVersion) + " starting (" +
             (settings ? "installed" : "not installed") + ")");
    std::printf("%s %s: settings %s, log %s (%s)\n", std::string(kProductName).c_str(),
                std::string(kProductVersion).c_str(), path_text(paths.settings_file).c_str(),
                path_text(paths.log_file).c_str(), settings ? "installed" : "not installed");
    return 0;
}
