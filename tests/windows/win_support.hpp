// Small helpers for the tests that run only in the Windows build.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

namespace tarvik::testing {

// True under Wine, where some Windows behaviour is missing or differs.
inline bool running_under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline std::string helper_exe(const std::string& name) {
    return (std::filesystem::path(TARVIK_HELPER_DIR) / (name + ".exe")).string();
}

inline std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace tarvik::testing
