#include "core/folders/backup_folders.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/text.hpp"
#include "core/common/folder_input.hpp"
#include "core/common/log.hpp"
#include "core/common/owned_folders.hpp"
#include "core/common/paths.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

constexpr std::string_view kWriteTestName = ".tarvik-write-test";
constexpr std::string_view kWriteTestContent = "tarvik";
constexpr std::string_view kPartSuffix = ".part";

bool is_dump_name(std::string_view name) {
    return dump_stamp(name).has_value();
}

// The number written by `count` decimal digits at `at`, or -1 when one is not a digit.
int digits(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return -1;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Whether the dump is stamped after `now`, compared in whole seconds.
bool after(const fs::path& dump, std::chrono::system_clock::time_point now) {
    return *dump_stamp(path_text(dump.filename())) > std::chrono::floor<std::chrono::seconds>(now);
}

bool is_unfinished_dump_name(std::string_view name) {
    return ends_with(name, kPartSuffix) &&
           is_dump_name(name.substr(0, name.size() - kPartSuffix.size()));
}

// The path without separators at its end; a root ("/", "D:\") stays as it is.
fs::path without_trailing_separators(fs::path path) {
    while (!path.relative_path().empty() && path.filename().empty()) {
        path = path.parent_path();
    }
    return path;
}

// The text two folders are compared by when one of them cannot be resolved.
std::string folder_key(const fs::path& path) {
    std::string text = path_text(path);
    char separator = '/';
    if constexpr (kWindowsPaths) {
        std::replace(text.begin(), text.end(), '/', '\\');
        separator = '\\';
    }
    // POSIX keeps a lone "/" for the root, so "/" and "" stay different folders.
    std::size_t keep = kWindowsPaths ? 0 : 1;
    while (text.size() > keep && text.back() == separator) {
        text.pop_back();
    }
    return to_lower_unicode(text);
}

void remove_logged(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) {
        log_warn("could not remove " + path_text(file) + ": " + platform::error_text(ec));
    }
}

} // namespace

std::optional<std::chrono::sys_seconds> dump_stamp(std::string_view name) {
    // pos-20250603T020000Z.dump
    constexpr std::string_view kPrefix = "pos-";
    constexpr std::string_view kSuffix = ".dump";
    constexpr std::size_t kStampSize = 16;
    if (name.size() != kPrefix.size() + kStampSize + kSuffix.size() ||
        !starts_with(name, kPrefix) || !ends_with(name, kSuffix)) {
        return std::nullopt;
    }
    std::string_view stamp = name.substr(kPrefix.size(), kStampSize);
    if (stamp[8] != 'T' || stamp[15] != 'Z') {
        return std::nullopt;
    }
    int year = digits(stamp, 0, 4), month = digits(stamp, 4, 2), day = digits(stamp, 6, 2);
    int hour = digits(stamp, 9, 2), minute = digits(stamp, 11, 2), second = digits(stamp, 13, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59) {
        return std::nullopt;
    }
    using namespace std::chrono;
    year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) {
        return std::nullopt;
    }
    sys_seconds when =
        sys_seconds(sys_days(date)) + hours(hour) + minutes(minute) + seconds(second);
    // Every stamp is compared with the clock and shown through it: one the clock cannot hold
    // (its count would overflow) names no dump the program could have made.
    using Clock = system_clock;
    if (when < ceil<seconds>(Clock::time_point::min()) ||
        when > floor<seconds>(Clock::time_point::max())) {
        return std::nullopt;
    }
    return when;
}

std::vector<fs::path> future_dumps(const std::vector<fs::path>& dumps,
                                   std::chrono::system_clock::time_point now) {
    std::vector<fs::path> out;
    for (const auto& dump : dumps) {
        if (after(dump, now)) {
            out.push_back(dump);
        }
    }
    return out;
}

std::optional<fs::path> newest_dump(const std::vector<fs::path>& dumps,
                                    std::chrono::system_clock::time_point now) {
    for (auto it = dumps.rbegin(); it != dumps.rend(); ++it) {
        if (!after(*it, now)) {
            return *it;
        }
    }
    return std::nullopt;
}

std::vector<fs::path> dumps_in_pruning_order(const std::vector<fs::path>& dumps,
                                             std::chrono::system_clock::time_point now) {
    std::vector<fs::path> ahead = future_dumps(dumps, now);
    std::reverse(ahead.begin(), ahead.end());
    for (const auto& dump : dumps) {
        if (!after(dump, now)) {
            ahead.push_back(dump);
        }
    }
    return ahead;
}

fs::path local_backup_folder(const fs::path& data_dir) {
    fs::path folder = without_trailing_separators(data_dir);
    if (folder.relative_path().empty()) {
        // A drive's root (or "/"): the backups go inside it.
        return folder / "backups";
    }
    // A bare relative name has an empty parent: the backups then sit beside it as well.
    return folder.parent_path() / "backups";
}

Status prepare_backup_folder(const fs::path& folder, FolderKind kind, std::vector<fs::path>* made) {
    if (auto borrowed = refuse_borrowed_folder(kind, folder); !borrowed) {
        return borrowed;
    }
    if (auto created = make_folders(folder, platform::FolderAccess::Backups, made); !created) {
        return created;
    }
    // Made new like every file the program puts there: a file or a link left under the
    // test's name goes as itself, never written through (a folder there stays, and fails it).
    fs::path test_file = folder / path_from_text(kWriteTestName);
    auto written = [&]() -> Status {
        std::error_code type_ec;
        if (platform::look_at_folder(test_file).link || !fs::is_directory(test_file, type_ec)) {
            if (auto cleared = platform::remove_tree(test_file); !cleared) {
                return cleared;
            }
        }
        auto file = platform::create_new_file(test_file, platform::FolderAccess::Backups);
        if (!file) {
            return fail(file.error());
        }
        if (auto wrote = (*file)->write(kWriteTestContent); !wrote) {
            return wrote;
        }
        return (*file)->finish();
    }();
    std::error_code ec;
    fs::remove(test_file, ec);
    if (!written) {
        return fail(path_text(folder) + ": " + written.error());
    }
    return {};
}

bool same_folder(const fs::path& a, const fs::path& b) {
    auto canonical_a = platform::resolve_folder(a);
    auto canonical_b = platform::resolve_folder(b);
    if (canonical_a && canonical_b) {
        if (*canonical_a == *canonical_b) {
            return true;
        }
        // Both exist: the file system has the last word on whether they are one folder.
        std::error_code ec;
        bool equivalent = fs::equivalent(*canonical_a, *canonical_b, ec);
        return !ec && equivalent;
    }
    return folder_key(a) == folder_key(b);
}

std::vector<fs::path> list_dumps(const fs::path& folder, std::size_t at_most) {
    std::vector<std::pair<std::string, fs::path>> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    std::size_t read = 0;
    for (; !ec && it != fs::directory_iterator() && read++ < at_most; it.increment(ec)) {
        std::string name = path_text(it->path().filename());
        if (!is_dump_name(name)) {
            continue;
        }
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && !type_ec) {
            found.emplace_back(std::move(name), it->path());
        }
    }
    // Names compare byte by byte, which for UTF-8 is code point order.
    std::sort(found.begin(), found.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<fs::path> dumps;
    dumps.reserve(found.size());
    for (auto& entry : found) {
        dumps.push_back(std::move(entry.second));
    }
    return dumps;
}

void prune_dumps(const fs::path& folder, std::uint64_t keep,
                 std::chrono::system_clock::time_point now) {
    // A keep of 0 would delete the dump that was just made and leave no backup at all, so
    // the newest dump is always kept.
    keep = std::max<std::uint64_t>(keep, 1);
    auto dumps = dumps_in_pruning_order(list_dumps(folder), now);
    if (dumps.size() <= keep) {
        return;
    }
    auto excess = dumps.size() - keep;
    for (std::size_t i = 0; i < excess; ++i) {
        remove_logged(dumps[i]);
    }
}

void remove_unfinished_dumps(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!is_unfinished_dump_name(path_text(it->path().filename()))) {
            continue;
        }
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || type_ec) {
            continue;
        }
        std::error_code remove_ec;
        fs::remove(it->path(), remove_ec);
        if (remove_ec) {
            log_warn("could not remove " + path_text(it->path()) + ": " +
                     platform::error_text(remove_ec));
        } else {
            log_info("removed a dump that was never finished: " + path_text(it->path()));
        }
    }
}

std::string dump_file_name(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto secs = floor<seconds>(when);
    auto day = floor<days>(secs);
    year_month_day date(day);
    hh_mm_ss<seconds> time(secs - day);
    char buf[40];
    std::snprintf(buf, sizeof buf, "pos-%04d%02u%02uT%02d%02d%02dZ.dump",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buf;
}

} // namespace tarvik
