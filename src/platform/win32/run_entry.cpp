// The start-up entry: a per-user Run value in the registry.
#include <windows.h>

#include "base/text.hpp"
#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace tarvik::platform {

Status write_run_entry(const fs::path& program) {
    HKEY key = nullptr;
    LSTATUS rc =
        RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                        nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) {
        return fail(os_error_text(rc));
    }
    std::wstring data = L"\"" + widen(path_text(program)) + L"\" --tray";
    rc = RegSetValueExW(key, L"Tarvik DB Server", 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        return fail(os_error_text(rc));
    }
    return {};
}

} // namespace tarvik::platform
