// The names in a backup folder's archive and its base backups' folder names (a far folder
// others may write): a name read means exactly one file or folder, written back the same,
// and a stamp read can always be shown through the system clock.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/folders/archive_names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvik;
    std::string_view name(reinterpret_cast<const char*>(data), size);
    if (auto wal = wal_name(name)) {
        if (wal->timeline == 0) {
            std::abort();
        }
        if ((wal->kind == WalFileKind::Segment || wal->kind == WalFileKind::Partial ||
             wal->kind == WalFileKind::Backup) &&
            wal_segment_name(wal->timeline, wal->segment) != name.substr(0, 24)) {
            std::abort();
        }
    }
    if (auto stamp = base_backup_stamp(name)) {
        auto when = std::chrono::system_clock::time_point(*stamp);
        if (std::chrono::floor<std::chrono::seconds>(when) != *stamp ||
            base_backup_name(*stamp) != name) {
            std::abort();
        }
    }
    (void)is_unfinished_base_backup_name(name);
    if (auto lsn = parse_lsn(name)) {
        (void)wal_segment_name(1, wal_segment_of(*lsn));
    }
    return 0;
}
