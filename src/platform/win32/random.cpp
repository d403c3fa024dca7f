/*
 * Asks the system's preferred random generator for all sixteen bytes in one call and returns
 * either the whole array or an error text with the status in hexadecimal.
 */
#include <windows.h>

#include <bcrypt.h>
#include <cstdio>

#include "platform/platform.hpp"

namespace tarvik::platform {

Result<std::array<std::uint8_t, 16>> secure_random_16() {
    std::array<std::uint8_t, 16> bytes{};
    NTSTATUS status = BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
        // Ten characters and the terminator need eleven of these bytes.
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
        return fail(std::string("the system's random generator failed (status ") + code + ")");
    }
    return bytes;
}

} // namespace tarvik::platform
