#include "core/protection/keeping.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/text.hpp"
#include "core/common/log.hpp"
#include "core/folders/backup_label.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace fs = std::filesystem;
namespace {

// Whether the entry is a folder itself, not a link to one: pruning never follows a link.
bool real_folder(const fs::directory_entry& entry) {
    std::error_code ec;
    auto status = entry.symlink_status(ec);
    return !ec && fs::is_directory(status);
}

bool real_file(const fs::directory_entry& entry) {
    std::error_code ec;
    auto status = entry.symlink_status(ec);
    return !ec && fs::is_regular_file(status);
}

void remove_tree_logged(const fs::path& path, std::string_view what) {
    if (auto removed = platform::remove_tree(path); !removed) {
        log_warn("could not remove " + removed.error());
    } else {
        log_info(std::string(what) + path_text(path));
    }
}

void remove_file_logged(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        log_warn("could not remove " + path_text(path) + ": " + platform::error_text(ec));
    }
}

// Deletes the WAL files that no base backup among `bases` needs.
void prune_wal(const fs::path& backup_folder, const std::vector<BaseBackupEntry>& bases) {
    fs::path wal = archive_folder(backup_folder);
    auto files = list_wal_files(wal);
    std::optional<std::uint64_t> from;
    for (const auto& base : bases) {
        if (!base.start) {
            return;
        }
        from = from ? std::min(*from, base.start->segment) : base.start->segment;
    }
    if (!from) {
        return;
    }
    std::size_t removed = 0;
    for (const auto& name : files) {
        auto parsed = wal_name(name);
        if (parsed && parsed->kind != WalFileKind::History && parsed->segment < *from) {
            remove_file_logged(wal / path_from_text(name));
            ++removed;
        }
    }
    if (removed > 0) {
        log_info("pruned " + std::to_string(removed) + " WAL files in " + path_text(wal));
    }
}

} // namespace

std::optional<WalName> base_backup_start(const fs::path& base_backup) {
    auto start = read_backup_label(base_backup); // the restore's reader too
    if (!start) {
        return std::nullopt;
    }
    return WalName{WalFileKind::Segment, start->timeline, start->segment, 0};
}

std::vector<BaseBackupEntry> list_base_backups(const fs::path& backup_folder) {
    std::vector<BaseBackupEntry> out;
    std::error_code ec;
    fs::directory_iterator it(backup_folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = path_text(it->path().filename());
        auto stamp = base_backup_stamp(name);
        if (!stamp || !real_folder(*it)) {
            continue;
        }
        out.push_back({name, *stamp, base_backup_start(it->path())});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

std::vector<std::string> list_wal_files(const fs::path& wal_folder) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(wal_folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = path_text(it->path().filename());
        if (wal_name(name) && real_file(*it)) {
            out.push_back(std::move(name));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

KeepPlan plan_keeping(const std::vector<BaseBackupEntry>& bases,
                      const std::vector<std::string>& wal_files, std::chrono::sys_seconds now,
                      const std::optional<std::string>& fresh,
                      std::optional<std::chrono::sys_seconds> spare_before) {
    const auto window_start = now - kRestorableDays;
    // The last one taken before the damage was seen: the one to restore from.
    const BaseBackupEntry* spared = nullptr;
    for (const auto& base : bases) {
        if (spare_before && base.stamp < *spare_before && (!spared || base.stamp > spared->stamp)) {
            spared = &base;
        }
    }
    // The newest base backup at or before the window's start: a restore to that start begins
    // from it.
    const BaseBackupEntry* cover = nullptr;
    for (const auto& base : bases) {
        if (base.stamp <= window_start && (!cover || base.stamp > cover->stamp)) {
            cover = &base;
        }
    }
    KeepPlan plan;
    std::vector<const BaseBackupEntry*> kept;
    for (const auto& base : bases) {
        bool keep = base.stamp >= window_start || &base == cover || &base == spared ||
                    (fresh && base.name == *fresh);
        if (keep) {
            kept.push_back(&base);
        } else {
            plan.base_backups.push_back(base.name);
        }
    }
    for (const auto* base : kept) {
        if (!base->start) {
            // Its WAL cannot be told apart from older WAL: none is pruned.
            plan.wal_from.reset();
            return plan;
        }
        plan.wal_from =
            plan.wal_from ? std::min(*plan.wal_from, base->start->segment) : base->start->segment;
    }
    if (!plan.wal_from) {
        return plan;
    }
    for (const auto& name : wal_files) {
        auto parsed = wal_name(name);
        if (parsed && parsed->kind != WalFileKind::History && parsed->segment < *plan.wal_from) {
            plan.wal_files.push_back(name);
        }
    }
    return plan;
}

void prune_protection(const fs::path& backup_folder, std::chrono::system_clock::time_point now,
                      const std::optional<std::string>& fresh,
                      std::optional<std::chrono::sys_seconds> spare_before) {
    fs::path wal = archive_folder(backup_folder);
    auto plan = plan_keeping(list_base_backups(backup_folder), list_wal_files(wal),
                             std::chrono::floor<std::chrono::seconds>(now), fresh, spare_before);
    for (const auto& name : plan.base_backups) {
        remove_tree_logged(backup_folder / path_from_text(name), "pruned the base backup ");
    }
    for (const auto& name : plan.wal_files) {
        remove_file_logged(wal / path_from_text(name));
    }
    if (!plan.wal_files.empty()) {
        log_info("pruned " + std::to_string(plan.wal_files.size()) + " WAL files in " +
                 path_text(wal));
    }
}

bool make_room(const fs::path& backup_folder, std::uintmax_t needed,
               const std::function<std::optional<std::uintmax_t>()>& free_bytes) {
    auto free_now = [&]() -> std::optional<std::uintmax_t> {
        if (free_bytes) {
            return free_bytes();
        }
        std::error_code ec;
        auto info = fs::space(backup_folder, ec);
        if (ec) {
            return std::nullopt;
        }
        return info.available;
    };
    for (;;) {
        auto available = free_now();
        if (!available || *available >= needed) {
            break;
        }
        auto bases = list_base_backups(backup_folder);
        if (bases.size() <= kBaseBackupsKeptWhenFull) {
            break;
        }
        // Oldest stamp first; the newest ones stay whatever the disk says.
        remove_tree_logged(backup_folder / path_from_text(bases.front().name),
                           "the backup disk is full: removed the oldest base backup ");
        bases.erase(bases.begin());
        prune_wal(backup_folder, bases);
    }
    auto available = free_now();
    return !available || *available >= needed;
}

std::uintmax_t folder_size(const fs::path& folder) {
    std::uintmax_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (real_file(*it)) {
            std::error_code size_ec;
            auto size = it->file_size(size_ec);
            if (!size_ec) {
                total += size;
            }
        }
    }
    return total;
}

} // namespace tarvik
