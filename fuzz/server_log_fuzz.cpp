// The server log's last lines: each line given is a whole line of the log, never the cut end
// of one. The first two bytes set how far the rest starts into the file, so the fuzzer
// reaches the 16 KiB window's edge with small inputs.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

#include "base/text.hpp"
#include "core/server/start_problems.hpp"
#include "platform/platform.hpp"

namespace {

std::filesystem::path& folder() {
    static std::filesystem::path dir = [] {
        auto made = tarvik::platform::make_private_temp_dir();
        if (!made) {
            std::abort();
        }
        std::filesystem::create_directories(*made / "log");
        return *made;
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    std::size_t pad = (std::size_t{data[0]} << 8 | data[1]) % 20000;
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::string text = std::string(pad, 'p') + "\n" + std::string(rest);
    auto file = folder() / "log" / "postgresql.log";
    {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        if (f == nullptr) {
            std::abort();
        }
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    auto tail = tarvik::server_log_tail(folder(), std::chrono::system_clock::time_point{}, 10);
    // Whole lines only, for logs of plain lines (no carriage returns, valid UTF-8: the reader
    // alters those).
    if (text.find('\r') == std::string::npos && tarvik::is_valid_utf8(text)) {
        for (const auto& line : tail) {
            bool whole = false;
            for (auto piece : tarvik::split_lines(text)) {
                whole = whole || piece == line;
            }
            if (!whole) {
                std::abort();
            }
        }
    }
    return 0;
}
