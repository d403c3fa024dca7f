/*
 * Keeps the archive check's finding in two places, memory and a small file, so that it is still
 * known after a restart. gap() reads the file only while memory holds nothing yet.
 */
#include "core/protection/archive_check.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "base/text.hpp"
#include "core/common/file_replace.hpp"
#include "core/common/log.hpp"

namespace tarvik {

void ArchiveCheck::record(const std::filesystem::path& app_folder, std::optional<std::string> gap) {
    const auto file = app_folder / kArchiveGapRecord;
    if (gap) {
        if (auto written = replace_file(file, *gap + "\n", platform::FileAccess::Inherited);
            !written) {
            log_warn("the archive's gap could not be noted in " + path_text(file) + ": " +
                     written.error());
        }
    } else {
        std::error_code ec;
        std::filesystem::remove(file, ec);
    }
    // Reached even when the file could not be written or removed, so memory has the new finding
    // either way.
    std::lock_guard lock(mutex_);
    gap_ = std::move(gap);
}

std::optional<std::string> ArchiveCheck::gap(const std::filesystem::path& app_folder) {
    std::lock_guard lock(mutex_);
    if (!gap_) {
        std::ifstream in(app_folder / kArchiveGapRecord, std::ios::binary);
        std::string text;
        if (in) {
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            text = trim(text);
        }
        // Sets the outer optional even when the text is empty, so a missing or blank file is read
        // once and remembered as no gap.
        gap_ = text.empty() ? std::nullopt : std::optional(std::move(text));
    }
    return *gap_;
}

} // namespace tarvik
