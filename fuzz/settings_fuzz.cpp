// The settings file as found on the disk.
#include <cstdint>
#include <string_view>

#include "core/common/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tarvik::parse_settings(text);
    return 0;
}
