/*
 * Keeps the start of an archiving failure in a one-line file, so that the clock runs on across
 * restarts. For each failing reading keep_failure_clock reads the record, lets failing_since
 * decide whether the noted start still holds, and writes the record again only when the result
 * differs from it. The result also goes into `kept`, the caller's copy in memory, which steps in
 * when the file gives nothing. A record that does not parse in full counts as none.
 */
#include "core/protection/failure_clock.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "base/clock_range.hpp"
#include "base/text.hpp"
#include "core/common/file_replace.hpp"
#include "core/common/log.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// The whole text must be one number: from_chars stops at the first character it cannot use, so
// "12x" yields 12 and is refused by the end check. A minus sign passes here, so the callers test
// for >= 0.
std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::int64_t unix_seconds(std::chrono::sys_seconds t) {
    return t.time_since_epoch().count();
}

} // namespace

FailingSince failing_since(const std::optional<FailingSince>& noted, const ArchiverReading& failing,
                           std::chrono::sys_seconds now) {
    // Noted 10:00 after a success at 9:58: a reading at 10:20 with the same last success keeps
    // 10:00, one with a success at 10:15 starts again at 10:20.
    if (noted && noted->after_success == failing.last_archived_time && noted->since <= now) {
        return *noted;
    }
    return FailingSince{now, failing.last_archived_time};
}

// The record: "<since> <last success or ->", Unix seconds, one line.
std::optional<FailingSince> read_failing_since(const fs::path& app_folder) {
    std::ifstream in(app_folder / kFailingSinceRecord, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text = trim(text);
    auto blank = text.find(' ');
    if (blank == std::string::npos) {
        return std::nullopt;
    }
    // Times the clock cannot hold are no record of this program's (they would overflow when
    // compared with the clock).
    auto since = number(std::string_view(text).substr(0, blank));
    std::string_view rest = std::string_view(text).substr(blank + 1);
    auto since_time = since && *since >= 0 ? clock_seconds(*since) : std::nullopt;
    if (!since_time) {
        return std::nullopt;
    }
    FailingSince noted{*since_time, std::nullopt};
    if (rest != "-") {
        auto success = number(rest);
        noted.after_success = success && *success >= 0 ? clock_seconds(*success) : std::nullopt;
        // A success time that does not parse voids the record; left as none it would read like
        // "-", no success yet.
        if (!noted.after_success) {
            return std::nullopt;
        }
    }
    return noted;
}

void note_failing_since(const fs::path& app_folder, const FailingSince& noted) {
    std::string line = std::to_string(unix_seconds(noted.since)) + " " +
                       (noted.after_success ? std::to_string(unix_seconds(*noted.after_success))
                                            : std::string("-")) +
                       "\n";
    if (auto written =
            replace_file(app_folder / kFailingSinceRecord, line, platform::FileAccess::Inherited);
        !written) {
        log_warn_while("failing since",
                       "since when archiving fails could not be noted: " + written.error());
    }
}

void forget_failing_since(const fs::path& app_folder) {
    std::error_code ec;
    fs::remove(app_folder / kFailingSinceRecord, ec);
}

std::chrono::sys_seconds keep_failure_clock(const fs::path& app_folder,
                                            const ArchiverReading& failing,
                                            std::chrono::sys_seconds now,
                                            std::optional<FailingSince>& kept) {
    auto noted = read_failing_since(app_folder);
    auto since = failing_since(noted ? noted : kept, failing, now);
    // Compared with the record, not with `kept`: after a failed write the record is still missing
    // or old, so the next failing reading tries to write again.
    if (since != noted) {
        note_failing_since(app_folder, since);
    }
    kept = since;
    return since.since;
}

} // namespace tarvik
