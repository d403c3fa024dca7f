// The JSON reader: any bytes read or refused, never a crash; what it reads writes back to
// text it reads again to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = tarvik::parse_json(text);
    if (parsed) {
        std::string once = parsed->dump();
        auto again = tarvik::parse_json(once);
        if (!again || again->dump() != once) {
            std::abort();
        }
    }
    return 0;
}
