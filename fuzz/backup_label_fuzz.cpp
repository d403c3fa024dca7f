// A base backup's backup_label as found in a backup folder others may write: a label read
// starts in the segment that holds its position, on a timeline there can be.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/folders/archive_names.hpp"
#include "core/folders/backup_label.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvik;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto start = parse_backup_label(text)) {
        if (start->timeline == 0 || start->segment != wal_segment_of(start->lsn) ||
            !wal_name(wal_segment_name(start->timeline, start->segment))) {
            std::abort();
        }
    }
    return 0;
}
