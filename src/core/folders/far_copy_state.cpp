/*
 * Compares the dumps on this machine with those in the far folder, by file name alone, since their
 * paths differ. The far folder is first read into a FarFolderLook and the state worked out from
 * that, so a caller that already holds a reading touches no folder here. Local dumps stamped after
 * the given time are dropped before anything is judged. Name order stands for age, so the local
 * list must come in ascending order.
 */
#include "core/folders/far_copy_state.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/text.hpp"
#include "core/folders/backup_folders.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Opening the iterator is the real test: a folder may exist and still refuse to be listed, and
// that counts as unreadable too.
bool readable_folder(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec) || ec) {
        return false;
    }
    fs::directory_iterator it(folder, ec);
    return !ec;
}

std::set<fs::path> names_of(const std::vector<fs::path>& dumps) {
    std::set<fs::path> names;
    for (const auto& dump : dumps) {
        names.insert(dump.filename());
    }
    return names;
}

// The dumps stamped at or before `now`, in ascending order.
std::vector<fs::path> real_dumps(const std::vector<fs::path>& dumps,
                                 std::chrono::system_clock::time_point now) {
    auto ahead = future_dumps(dumps, now);
    std::vector<fs::path> out;
    for (const auto& dump : dumps) {
        if (std::find(ahead.begin(), ahead.end(), dump) == ahead.end()) {
            out.push_back(dump);
        }
    }
    return out;
}

} // namespace

FarFolderLook look_at_far_folder(const fs::path& far_folder) {
    FarFolderLook look;
    look.readable = readable_folder(far_folder);
    if (look.readable) {
        look.dumps = list_dumps(far_folder, kFarDumpNamesRead);
    }
    return look;
}

FarCopyState far_copy_state(const std::vector<fs::path>& local_dumps, const fs::path& far_folder,
                            std::chrono::system_clock::time_point now, bool backup_running) {
    return far_copy_state(local_dumps, look_at_far_folder(far_folder), now, backup_running);
}

FarCopyState far_copy_state(const std::vector<fs::path>& local_dumps, const FarFolderLook& far,
                            std::chrono::system_clock::time_point now, bool backup_running) {
    FarCopyState state;
    if (!far.readable) {
        state.missing = true;
        state.behind = true;
        return state;
    }
    const auto& far_dumps = far.dumps;
    state.newest_copy = newest_dump(far_dumps, now);
    auto there = names_of(far_dumps);
    auto local = real_dumps(local_dumps, now);
    if (local.empty()) {
        return state;
    }
    // Counts back from the newest local dump, 0 being the newest. That many must exist, as the
    // subtraction is unsigned.
    auto copied = [&](std::size_t from_end) {
        return there.count(local[local.size() - 1 - from_end].filename()) > 0;
    };
    // With A and B here and only A there, the copy is behind; while a backup runs it is not, as B
    // may still be on its way. With B alone here and nothing there, it is behind even during a
    // run.
    state.behind = !copied(0) && !(backup_running && local.size() > 1 && copied(1));
    return state;
}

std::string far_folder_not_there(const fs::path& far_folder) {
    return "The backup folder " + path_text(far_folder) +
           " is not there: is the drive plugged in or the share reachable?";
}

Status far_folder_present(const fs::path& far_folder) {
    std::error_code ec;
    if (!fs::is_directory(far_folder, ec) || ec) {
        return fail(far_folder_not_there(far_folder));
    }
    return {};
}

std::vector<fs::path> missed_dumps(const std::vector<fs::path>& local_dumps,
                                   const std::vector<fs::path>& far_dumps, std::uint64_t keep,
                                   std::chrono::system_clock::time_point now) {
    // A far dump stamped in the future must go first: it would count as the newest copy there and
    // hide every real miss.
    auto there = names_of(real_dumps(far_dumps, now));
    auto local = real_dumps(local_dumps, now);
    std::set<fs::path> all = there;
    for (const auto& dump : local) {
        all.insert(dump.filename());
    }
    // The names the far folder keeps after pruning: the newest `keep` of both.
    std::set<fs::path> kept;
    // Room for at least one, so a `keep` of 0 still lets the newest through. With A, B and C here,
    // A there and `keep` 2, B and C are returned; with `keep` 1 only C is.
    std::uint64_t room = std::max<std::uint64_t>(keep, 1);
    for (auto it = all.rbegin(); it != all.rend() && kept.size() < room; ++it) {
        kept.insert(*it);
    }
    // Only what came after the newest copy there: older dumps here that the folder lacks
    // were given up there on purpose (pruned), or never made by a run of this program.
    std::optional<fs::path> newest_there;
    if (!there.empty()) {
        newest_there = *there.rbegin();
    }
    std::vector<fs::path> out;
    for (const auto& dump : local) {
        if (newest_there && !(*newest_there < dump.filename())) {
            continue;
        }
        if (kept.count(dump.filename()) > 0 && there.count(dump.filename()) == 0) {
            out.push_back(dump);
        }
    }
    return out;
}

} // namespace tarvik
