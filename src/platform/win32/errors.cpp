/*
 * Turns Windows error codes into readable text that ends with the number, so a message can be
 * looked up whatever the system's language.
 */
#include <windows.h>

#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace tarvik::platform {

std::string os_error_text(int code) {
    wchar_t* buffer = nullptr;
    // The system allocates the text, hence the address of buffer and the LocalFree. Inserts are
    // ignored because there are no arguments to fill them.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message;
    if (n != 0 && buffer != nullptr) {
        message.assign(buffer, n);
    }
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    // System messages usually end in a line break, which would split the line before the number.
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                                message.back() == L' ' || message.back() == L'\t')) {
        message.pop_back();
    }
    std::string text = message.empty() ? "unknown error" : narrow(message);
    return text + " (os error " + std::to_string(code) + ")";
}

std::string error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category()) {
        return os_error_text(ec.value());
    }
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Call it directly after the failure, before another system call replaces the error.
std::string last_error_text() {
    return os_error_text(static_cast<int>(GetLastError()));
}

} // namespace tarvik::platform
