// Times read from outside: the first byte says which. 'm': a moment as the page sends it;
// 'p': the server's lock file (postmaster.pid), whose third line is its start; 'f': eight
// bytes of a file time's count (what a share's writer can set). A time read can always be
// shown through the system clock.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/clock_range.hpp"
#include "core/protection/start_switch.hpp"
#include "fuzz_folder.hpp"

namespace {

void check(const std::optional<std::chrono::sys_seconds>& stamp) {
    if (!stamp) {
        return;
    }
    auto when = std::chrono::system_clock::time_point(*stamp);
    if (std::chrono::floor<std::chrono::seconds>(when) != *stamp) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvik;
    if (size < 1) {
        return 0;
    }
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0]) {
    case 'm':
        check(parse_clock_seconds(rest));
        break;
    case 'p': {
        const auto data_dir = fuzzing::fuzz_folder();
        fuzzing::write_bytes(data_dir / "postmaster.pid", rest);
        if (auto stamp = server_start_stamp(data_dir)) {
            check(std::chrono::sys_seconds(std::chrono::seconds(*stamp)));
        }
        break;
    }
    case 'f': {
        if (rest.size() < 8) {
            break;
        }
        std::int64_t count = 0;
        std::memcpy(&count, rest.data(), 8);
        check(file_time_seconds(
            std::filesystem::file_time_type(std::filesystem::file_time_type::duration(count))));
        break;
    }
    default:
        break;
    }
    return 0;
}
