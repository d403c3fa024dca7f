/*
 * Works out how many bytes a restore needs, compares that with what is free, and words both sizes
 * for the message shown when space runs short.
 */
#include "core/restore/restore_space.hpp"

#include <cstdio>

#include "base/text.hpp"

namespace tarvik {

std::uint64_t restore_space_needed(std::optional<std::uint64_t> pos_bytes,
                                   std::uint64_t dump_bytes) {
    std::uint64_t copy = pos_bytes ? *pos_bytes : dump_bytes * 5;
    // With a 10 GB database this gives 12 GB; with none and a 100 MB dump, 500 MB plus 100 MB, so
    // 600 MB.
    return copy + copy / 5;
}

std::string size_text(std::uint64_t bytes) {
    static const char* const units[] = {"bytes", "KB", "MB", "GB", "TB"};
    double n = static_cast<double>(bytes);
    int unit = 0;
    // 1536 becomes 1.5 with one step, "1.5 KB". TB is the last unit, so larger sizes just grow in
    // number.
    while (n >= 1024 && unit < 4) {
        n /= 1024;
        ++unit;
    }
    if (unit == 0) {
        return std::to_string(bytes) + " bytes";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", n, units[unit]);
    return buf;
}

Status check_restore_space(std::uint64_t needed, std::uint64_t available,
                           const std::filesystem::path& data_dir) {
    if (available >= needed) {
        return {};
    }
    return fail_plain("There is not enough free space on the drive of " + path_text(data_dir) +
                      " for the restore: it needs about " + size_text(needed) + ", and " +
                      size_text(available) + " is free. Make room, then try again.");
}

} // namespace tarvik
