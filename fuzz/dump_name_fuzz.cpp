// The names in a backup folder (a far folder others may write) and the kept databases'
// names: a name read as a stamp can always be shown through the system clock.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/folders/backup_folders.hpp"
#include "core/restore/restore.hpp"

namespace {

void check(const std::optional<std::chrono::sys_seconds>& stamp) {
    if (!stamp) {
        return;
    }
    // UBSan reports the overflow when the clock cannot hold the stamp.
    auto when = std::chrono::system_clock::time_point(*stamp);
    if (std::chrono::floor<std::chrono::seconds>(when) != *stamp) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view name(reinterpret_cast<const char*>(data), size);
    check(tarvik::dump_stamp(name));
    check(tarvik::kept_database_stamp(name));
    return 0;
}
