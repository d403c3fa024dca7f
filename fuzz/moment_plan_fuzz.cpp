// The restore to a moment's plan over a small local and far backup folder built from the
// input, as anyone who may write the far share could leave it. One entry a line:
//   "<L|F> <name> <seconds>" a file of the archive (wal/<name>) written at that Unix time,
//   "<L|F> <name> <seconds> <label>" a base backup folder (<name>/backup_label holding the
//     label, "\n" written as "\\n"; its backup_manifest written at that time),
//   "T <seconds>" the moment asked for (else the latest).
// File times go on the disk as given (whatever the file system keeps of them). A plan is
// built or refused in words; a plan's base backup ended by the moment and its WAL reaches
// from the base backup's start.
#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/folders/archive_names.hpp"
#include "core/restore/point_in_time_plan.hpp"
#include "fuzz_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvik;

std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

void set_time(const fs::path& file, std::int64_t seconds) {
    struct timespec times[2] = {};
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    (void)::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const fs::path root = fuzzing::fuzz_folder() / "plan";
    const fs::path local = root / "local";
    const fs::path far = root / "far";
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(archive_folder(local), ec);
    fs::create_directories(archive_folder(far), ec);

    std::optional<std::chrono::sys_seconds> target;
    int entries = 0;
    for (std::size_t at = 0; at < input.size() && entries < 16; ++entries) {
        auto end = input.find('\n', at);
        std::string_view line = input.substr(at, end == std::string_view::npos ? end : end - at);
        at = end == std::string_view::npos ? input.size() : end + 1;
        auto first = line.find(' ');
        if (first == std::string_view::npos) {
            continue;
        }
        std::string_view kind = line.substr(0, first);
        std::string_view rest = line.substr(first + 1);
        if (kind == "T") {
            if (auto n = number(rest); n && *n > -9000000000 && *n < 9000000000) {
                target = std::chrono::sys_seconds(std::chrono::seconds(*n));
            }
            continue;
        }
        if (kind != "L" && kind != "F") {
            continue;
        }
        auto second = rest.find(' ');
        if (second == std::string_view::npos) {
            continue;
        }
        std::string_view name = rest.substr(0, second);
        rest = rest.substr(second + 1);
        auto third = rest.find(' ');
        auto seconds = number(rest.substr(0, third));
        if (!plain_name(name) || !seconds) {
            continue;
        }
        const fs::path folder = kind == "L" ? local : far;
        if (third == std::string_view::npos) {
            const fs::path file = archive_folder(folder) / std::string(name);
            fuzzing::write_bytes(file, "wal");
            set_time(file, *seconds);
            continue;
        }
        std::string label;
        std::string_view text = rest.substr(third + 1);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
                label += '\n';
                ++i;
            } else {
                label += text[i];
            }
        }
        const fs::path base = folder / std::string(name);
        fs::create_directories(base, ec);
        fuzzing::write_bytes(base / "backup_label", label);
        fuzzing::write_bytes(base / "backup_manifest", "{}");
        set_time(base / "backup_manifest", *seconds);
    }

    const ArchiveView view = read_archives(local, far, {});
    (void)moment_bounds(view);
    auto plan = plan_point_in_time(view, target);
    if (!plan) {
        return 0;
    }
    if ((target && plan->base.ended > *target) || plan->last_segment < plan->base.start_segment) {
        std::abort();
    }
    (void)check_free_space(*plan, 0);
    return 0;
}
