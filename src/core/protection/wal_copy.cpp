#include "core/protection/wal_copy.hpp"

#include <algorithm>
#include <map>
#include <system_error>
#include <vector>

#include "base/clock_range.hpp"
#include "base/text.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/far_copy_state.hpp"
#include "core/folders/far_file_copy.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPart = ".part";

// The archived files of a folder (not .partial: the stream's unfinished segment), by name,
// with their sizes.
std::map<std::string, std::uintmax_t> archived_files(const fs::path& folder) {
    std::map<std::string, std::uintmax_t> files;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name = path_text(it->path().filename());
        auto kind = wal_name(name);
        std::error_code e;
        if (!kind || kind->kind == WalFileKind::Partial || !it->is_regular_file(e)) {
            continue;
        }
        auto size = it->file_size(e);
        if (!e) {
            files.emplace(std::move(name), size);
        }
    }
    return files;
}

void clear_unfinished(const fs::path& far_wal) {
    std::error_code ec;
    std::vector<fs::path> leftovers;
    for (auto it = fs::directory_iterator(far_wal, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name = path_text(it->path().filename());
        if (name.size() > kPart.size() && name.ends_with(kPart) &&
            wal_name(std::string_view(name).substr(0, name.size() - kPart.size()))) {
            leftovers.push_back(it->path());
        }
    }
    for (const auto& file : leftovers) {
        (void)platform::remove_tree(file);
    }
}

// The copy goes to a new ".part" file of the program's own (never through a link someone left
// under that name), and takes the segment's name once it is whole on the disk.
std::optional<std::string> copy_one(const fs::path& from, const fs::path& to) {
    fs::path part = to;
    part += kPart;
    std::error_code ec;
    Status copied = [&]() -> Status {
        auto writer = open_file_writer(part, to.parent_path().parent_path());
        if (!writer) {
            return fail(writer.error());
        }
        return copy_in_chunks(from, **writer, CopyLimit{CopyClock::time_point::max(), {}});
    }();
    if (!copied) {
        (void)platform::remove_tree(part);
        return path_text(to) + ": " + copied.error();
    }
    // The archive's time says how far a restore reaches: the copy keeps it.
    auto written = fs::last_write_time(from, ec);
    if (!ec) {
        fs::last_write_time(part, written, ec);
    }
    Status done = ec ? fail(platform::error_text(ec)) : platform::flush_file(part);
    if (done) {
        done = platform::rename_replacing(part, to);
    }
    if (!done) {
        (void)platform::remove_tree(part);
        return path_text(to) + ": " + done.error();
    }
    return std::nullopt;
}

} // namespace

WalCopyOutcome copy_wal_to_far(const fs::path& local_wal, const fs::path& far_wal) {
    WalCopyOutcome outcome;
    // A far folder that has vanished (a share offline, a drive unplugged) is never made again
    // here as a plain local folder; its own wal folder is.
    if (auto present = far_folder_present(far_wal.parent_path()); !present) {
        outcome.error = present.error();
        return outcome;
    }
    // A link in its place would lead the copies, and their removal, somewhere else.
    if (auto own = own_folder_in(far_wal.parent_path(), far_wal); !own) {
        outcome.error = own.error();
        return outcome;
    }
    clear_unfinished(far_wal);
    auto far = archived_files(far_wal);
    for (const auto& [name, size] : archived_files(local_wal)) {
        auto there = far.find(name);
        if (there != far.end() && there->second == size) {
            continue;
        }
        if (auto failed = copy_one(local_wal / name, far_wal / name)) {
            outcome.error = std::move(failed);
            break;
        }
        ++outcome.copied;
    }
    if (outcome.copied > 0) {
        (void)platform::flush_folder(far_wal);
    }
    return outcome;
}

std::optional<std::chrono::system_clock::time_point> newest_segment_time(const fs::path& wal) {
    std::optional<std::string> newest;
    std::error_code ec;
    for (auto it = fs::directory_iterator(wal, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name = path_text(it->path().filename());
        auto kind = wal_name(name);
        if (kind && kind->kind == WalFileKind::Segment && (!newest || name > *newest)) {
            newest = std::move(name);
        }
    }
    if (!newest) {
        return std::nullopt;
    }
    auto when = fs::last_write_time(wal / *newest, ec);
    if (ec) {
        return std::nullopt;
    }
    auto seconds = file_time_seconds(when); // a share's writer may set any time
    if (!seconds) {
        return std::nullopt;
    }
    return std::chrono::system_clock::time_point(*seconds);
}

} // namespace tarvik
