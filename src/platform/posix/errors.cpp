/*
 * Turns error numbers into one text form: code 2 reads "No such file or directory (os error 2)".
 */
#include <cerrno>
#include <system_error>

#include "platform/platform.hpp"

namespace tarvik::platform {

std::string os_error_text(int code) {
    return std::generic_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::string error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Call it before anything else can change errno.
std::string last_error_text() {
    return os_error_text(errno);
}

} // namespace tarvik::platform
