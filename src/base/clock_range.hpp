// Times read from outside the program (a moment the page sends, the server's lock file, a
// file's write time on a share others may write) as the system clock can hold them. The
// clock counts in 64 bits (nanoseconds with libstdc++, so about 1677 to 2262): a time beyond
// that overflows wherever it is compared with the clock or shown through it, so it is refused
// where it is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvik {

// Whether the system clock can hold the time (and every second of it).
bool clock_holds(std::chrono::sys_seconds when);

// Unix seconds as a time of the clock; nothing beyond its range.
std::optional<std::chrono::sys_seconds> clock_seconds(std::int64_t unix_seconds);

// A decimal count of Unix seconds, nothing around it but blanks; nothing when it is not one
// or lies beyond the clock's range.
std::optional<std::chrono::sys_seconds> parse_clock_seconds(std::string_view text);

// A file's write time in whole seconds of the system clock, reckoned in seconds (the file
// clock's own epoch lies elsewhere, so its nanoseconds would overflow on the way); nothing
// beyond the clock's range.
std::optional<std::chrono::sys_seconds> file_time_seconds(std::filesystem::file_time_type when);

} // namespace tarvik
