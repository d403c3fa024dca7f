/*
 * Tells a run that ended by Quit from one that did not by whether a marker file is still there at
 * the next start. mark_start looks at the old marker before it writes its own, since the new one
 * would hide the evidence, and mark_clean_end takes it away. A marker that cannot be written or
 * removed is only logged.
 */
#include "core/program/clean_end.hpp"

#include <charconv>
#include <fstream>
#include <system_error>

#include "base/local_time.hpp"
#include "base/text.hpp"
#include "core/common/log.hpp"
#include "platform/platform.hpp"

namespace tarvik {

namespace fs = std::filesystem;

fs::path running_marker_path(const fs::path& app_folder) {
    return app_folder / "running.marker";
}

std::optional<std::string> mark_start(const fs::path& app_folder,
                                      std::chrono::system_clock::time_point now) {
    const fs::path marker = running_marker_path(app_folder);
    std::optional<std::string> note;
    std::error_code ec;
    // Its presence alone decides; the content only adds the start time. A look that fails counts
    // as no marker and does not throw.
    if (fs::exists(marker, ec)) {
        std::string since;
        std::ifstream in(marker, std::ios::binary);
        std::string text;
        if (in && std::getline(in, text)) {
            auto digits = trim(text);
            long long seconds = 0;
            auto [p, err] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
            // The whole trimmed line must be a number: "1700000000" gives a start time, while
            // "17x" or an empty line leaves `since` empty and the note names no time.
            if (err == std::errc() && p == digits.data() + digits.size()) {
                auto started = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
                if (auto local = platform::to_local_time(started)) {
                    since = " (it had started " + format_local_time(*local) + ")";
                }
            }
        }
        note = "The program ended last time without Quit" + since +
               ": until now nothing took the nightly backup, copied to the backup folder or "
               "streamed the sales to it.";
        log_warn("the last run of the program ended without Quit (a crash, or it was ended)" +
                 since);
    }
    auto stamp = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    if (auto written = platform::write_file(marker, stamp + "\n"); !written) {
        log_warn(path_text(marker) + ": " + written.error());
    }
    return note;
}

void mark_clean_end(const fs::path& app_folder) {
    std::error_code ec;
    // Removing a marker that is not there is no error, so nothing is logged then.
    fs::remove(running_marker_path(app_folder), ec);
    if (ec) {
        log_warn(path_text(running_marker_path(app_folder)) + ": " + platform::error_text(ec));
    }
}

} // namespace tarvik
