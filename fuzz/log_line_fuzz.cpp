// A log record of any message is exactly one line.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/common/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view message(reinterpret_cast<const char*>(data), size);
    auto line = tarvik::format_log_line(tarvik::LogLevel::Warn, message,
                                        std::chrono::system_clock::time_point{});
    // The first line break must be the last byte. The empty check comes first because size() - 1
    // would wrap to npos there and equal a failed find.
    if (line.empty() || line.find('\n') != line.size() - 1 ||
        line.find('\r') != std::string::npos) {
        std::abort();
    }
    return 0;
}
