#include "base/clock_range.hpp"

#include <charconv>

namespace tarvik {

bool clock_holds(std::chrono::sys_seconds when) {
    using namespace std::chrono;
    using Clock = system_clock;
    return when >= ceil<seconds>(Clock::time_point::min()) &&
           when <= floor<seconds>(Clock::time_point::max());
}

std::optional<std::chrono::sys_seconds> clock_seconds(std::int64_t unix_seconds) {
    std::chrono::sys_seconds when{std::chrono::seconds(unix_seconds)};
    if (!clock_holds(when)) {
        return std::nullopt;
    }
    return when;
}

std::optional<std::chrono::sys_seconds> parse_clock_seconds(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return clock_seconds(value);
}

std::optional<std::chrono::sys_seconds> file_time_seconds(std::filesystem::file_time_type when) {
    using namespace std::chrono;
    // The file clock's epoch as a time of the system clock: the one conversion that cannot
    // overflow, then the rest in seconds.
    static const auto epoch = floor<seconds>(file_clock::to_sys(file_clock::time_point{}));
    // Seconds of a 64-bit count of nanoseconds (or 100 ns) leave room for any epoch.
    auto since = floor<seconds>(when.time_since_epoch());
    sys_seconds sys = epoch + since;
    if (!clock_holds(sys)) {
        return std::nullopt;
    }
    return sys;
}

} // namespace tarvik
