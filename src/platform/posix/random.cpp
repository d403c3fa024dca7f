/*
 * Fills 16 bytes from the kernel's random source, adding up short reads and retrying after a
 * signal, so a caller gets the full array or an error.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/platform.hpp"

namespace tarvik::platform {

Result<std::array<std::uint8_t, 16>> secure_random_16() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(last_error_text());
        }
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

} // namespace tarvik::platform
