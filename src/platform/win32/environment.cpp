/*
 * Answers questions about the process and its surroundings: variables, the user's SID, paths and
 * the null device. The lookups that fill a buffer size it by what the system reports or grow it
 * until the result fits.
 */
#include <windows.h>

#include "platform/platform.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/wide.hpp"

namespace tarvik::platform {

std::optional<std::string> get_env(const std::string& name) {
    std::wstring wname = widen(name);
    std::wstring value(64, L'\0');
    for (;;) {
        // An empty value also returns 0, so the error is cleared first to tell it from a variable
        // that is not set.
        SetLastError(ERROR_SUCCESS);
        DWORD n =
            GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return narrow_exact(value);
        }
        // A value of 64 characters returns 65 here, and the next call returns 64, which fits. The
        // loop also covers a value that grows between the calls.
        value.resize(n); // n counts the terminating NUL here
    }
}

std::optional<std::string> folder_grant_account() {
    std::string sid = current_user_sid();
    // Without a SID there is no account to name, and a bare asterisk must not be returned.
    if (sid.empty()) {
        return std::nullopt;
    }
    return "*" + sid;
}

// Tries the short 8.3 form for a path with characters beyond ASCII. If there is none, or it is not
// ASCII either, the path comes back unchanged, so callers cannot count on an ASCII result.
fs::path ascii_path(const fs::path& path) {
    const std::wstring& long_form = path.native();
    auto is_ascii = [](const std::wstring& text) {
        for (wchar_t c : text) {
            if (c > 0x7F) {
                return false;
            }
        }
        return true;
    };
    if (is_ascii(long_form)) {
        return path;
    }
    DWORD n = GetShortPathNameW(long_form.c_str(), nullptr, 0);
    if (n == 0) {
        return path;
    }
    std::wstring short_form(n, L'\0');
    n = GetShortPathNameW(long_form.c_str(), short_form.data(), n);
    if (n == 0 || n >= short_form.size()) {
        return path;
    }
    short_form.resize(n);
    return is_ascii(short_form) ? fs::path(short_form) : path;
}

fs::path default_program_data() {
    return fs::path(L"C:\\ProgramData");
}

std::string null_device() {
    return "NUL";
}

std::optional<fs::path> executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            return std::nullopt;
        }
        // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves
        // it whole. The buffer doubles from 260 and the last try is at 33280.
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        if (buf.size() >= 32768) {
            return std::nullopt;
        }
        buf.resize(buf.size() * 2);
    }
}

} // namespace tarvik::platform
