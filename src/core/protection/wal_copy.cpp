#include "core/protection/wal_copy.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <system_error>
#include <vector>

#include "base/clock_range.hpp"
#include "base/text.hpp"
#include "core/common/log.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/far_copy_state.hpp"
#include "core/folders/far_file_copy.hpp"
#include "core/folders/far_ledger.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPart = ".part";
// Names of the far archive read beyond twice the local archive's.
constexpr std::size_t kFarNamesBeyondOurs = 1024;

// The archived files of a folder (not .partial: the stream's unfinished segment), by name,
// with their sizes.
// At most `at_most` entries are read: a far folder others may fill with names costs no more
// than the archive itself.
std::map<std::string, std::uintmax_t>
archived_files(const fs::path& folder,
               std::size_t at_most = std::numeric_limits<std::size_t>::max()) {
    std::map<std::string, std::uintmax_t> files;
    std::error_code ec;
    std::size_t read = 0;
    for (auto it = fs::directory_iterator(folder, ec);
         !ec && it != fs::directory_iterator() && read++ < at_most; it.increment(ec)) {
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

void clear_unfinished(const fs::path& far_wal, std::size_t at_most) {
    std::error_code ec;
    std::vector<fs::path> leftovers;
    std::size_t read = 0;
    for (auto it = fs::directory_iterator(far_wal, ec);
         !ec && it != fs::directory_iterator() && read++ < at_most; it.increment(ec)) {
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

std::optional<std::chrono::sys_seconds> written_at(const fs::path& file) {
    std::error_code ec;
    auto when = fs::last_write_time(file, ec);
    if (ec) {
        return std::nullopt;
    }
    return file_time_seconds(when); // a share's writer may set any time
}

// Copies `from` to `to` through a new "<to>.part" of the program's own (never through a link
// someone left under that name): chunked, the SHA-256 computed on the way,
// flushed, renamed. The entry for the ledger, or the failure's words.
Result<LedgerWal> copy_one(const fs::path& from, const fs::path& to) {
    fs::path part = to;
    part += kPart;
    auto fail_with = [&](const std::string& why) -> Result<LedgerWal> {
        (void)platform::remove_tree(part);
        return fail(path_text(to) + ": " + why);
    };
    auto writer = open_file_writer(part, to.parent_path().parent_path());
    if (!writer) {
        return fail_with(writer.error());
    }
    HashingWriter hashing(**writer);
    auto copied = copy_in_chunks(
        from, hashing, CopyLimit{CopyClock::time_point::max(), std::chrono::milliseconds(0)});
    writer->reset();
    if (!copied) {
        return fail_with(copied.error());
    }
    std::error_code ec;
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
        return fail_with(done.error());
    }
    auto archived = written_at(from);
    return LedgerWal{path_text(to.filename()), hashing.size(), hashing.hex_digest(),
                     archived.value_or(std::chrono::floor<std::chrono::seconds>(
                         std::chrono::system_clock::now()))};
}

// Whether the stream set the file aside with the timeline it belongs to (wal_stream.hpp).
bool set_aside_as_abandoned(const fs::path& far_wal, const std::string& name) {
    std::error_code ec;
    auto status = fs::symlink_status(
        far_wal / path_from_text(std::string(kAbandonedWalFolder)) / path_from_text(name), ec);
    return !ec && fs::is_regular_file(status);
}

} // namespace

WalCopyOutcome copy_wal_to_far(const fs::path& local_wal, const fs::path& far_wal,
                               const fs::path& ledger_file) {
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
    const auto local = archived_files(local_wal);
    // What the far folder may hold beside our own files: a share's other writers can add names
    // without end, and only so many are read.
    const std::size_t far_names = 2 * local.size() + kFarNamesBeyondOurs;
    clear_unfinished(far_wal, far_names);
    auto ledger = far_ledger_snapshot(ledger_file);
    auto far = archived_files(far_wal, far_names);
    std::vector<LedgerWal> entered;
    // Entered as they come, a batch at a time, so a copy that stops halfway keeps its work.
    auto enter = [&]() -> bool {
        if (entered.empty()) {
            return true;
        }
        auto changed = change_far_ledger(ledger_file, [&](FarLedger& l) {
            for (auto& e : entered) {
                l.add_wal(std::move(e));
            }
        });
        entered.clear();
        if (!changed) {
            outcome.error =
                "the ledger of the backup folder could not be written: " + changed.error();
        }
        return changed.ok();
    };
    for (const auto& [name, size] : local) {
        auto there = far.find(name);
        const bool far_at_size = there != far.end() && there->second == size;
        const LedgerWal* known = ledger->wal_file(name);
        if (far_at_size && known != nullptr && known->size == size) {
            continue;
        }
        if (far_at_size && known == nullptr) {
            // Written by the stream, or before the ledger knew it: it counts once it holds
            // the archive's bytes.
            auto local_sha = file_sha256(local_wal / name);
            auto far_sha = file_sha256(far_wal / name, size);
            if (local_sha && far_sha && *local_sha == *far_sha) {
                auto archived = written_at(local_wal / name);
                entered.push_back({name, size, *local_sha,
                                   archived.value_or(std::chrono::floor<std::chrono::seconds>(
                                       std::chrono::system_clock::now()))});
                continue;
            }
            if (local_sha && far_sha) {
                log_warn(path_text(far_wal / name) +
                         " is not the server's archived file of that name; it is copied again");
            }
        }
        if (set_aside_as_abandoned(far_wal, name)) {
            continue; // a timeline the server's history left: never copied back
        }
        auto copied = copy_one(local_wal / name, far_wal / name);
        if (!copied) {
            outcome.error = copied.error();
            break;
        }
        entered.push_back(std::move(*copied));
        ++outcome.copied;
        if (entered.size() >= 64 && !enter()) {
            return outcome;
        }
    }
    if (outcome.copied > 0) {
        (void)platform::flush_folder(far_wal);
    }
    auto error = outcome.error;
    if (enter() && error) {
        outcome.error = error;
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

namespace tarvik {

std::optional<std::chrono::system_clock::time_point>
newest_far_segment_time(const fs::path& far_wal, const fs::path& ledger_file) {
    auto ledger = far_ledger_snapshot(ledger_file);
    for (auto it = ledger->wal.rbegin(); it != ledger->wal.rend(); ++it) {
        auto kind = wal_name(it->name);
        if (!kind || kind->kind != WalFileKind::Segment) {
            continue;
        }
        std::error_code ec;
        auto status = fs::symlink_status(far_wal / it->name, ec);
        if (ec || !fs::is_regular_file(status)) {
            continue;
        }
        auto size = fs::file_size(far_wal / it->name, ec);
        if (!ec && size == it->size) {
            return std::chrono::system_clock::time_point(it->archived);
        }
    }
    return std::nullopt;
}

} // namespace tarvik
