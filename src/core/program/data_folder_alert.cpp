/*
 * Compares the data folder's problem text with the one last told and gives a notice only when they
 * differ, so another problem in place of the first is told too.
 */
#include "core/program/data_folder_alert.hpp"

namespace tarvik {

std::optional<BackupNotice> DataFolderAlert::update(const ServerStatus& status) {
    // The text last told is kept here, so the same problem is not repeated later.
    if (!status.installed) {
        return std::nullopt;
    }
    const std::string now = status.data_problem.value_or("");
    if (now == shown_) {
        return std::nullopt;
    }
    bool had = !shown_.empty();
    shown_ = now;
    if (!now.empty()) {
        std::string title = status.data_problem_short;
        if (!title.empty()) {
            title[0] = static_cast<char>(title[0] - 'a' + 'A');
        }
        return BackupNotice{title, now, true};
    }
    if (had) {
        return BackupNotice{"The data folder is back", "The server's files are in place again.",
                            false};
    }
    return std::nullopt;
}

} // namespace tarvik
