// The tool-folder rule on real Windows paths.
#include <gtest/gtest.h>

#include <cwctype>
#include <windows.h>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/common/paths.hpp"
#include "core/folders/backup_folders.hpp"
#include "platform/platform.hpp"

using namespace tarvik;

TEST(WindowsPaths, ToolFoldersBecomePlainWindowsPaths) {
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    };
    const Case cases[] = {
        {L"C:\\", L"C:\\"},
        {L"\\\\?\\C:\\", L"C:\\"},
        {L"C:/Program Files/Tarvik/pgsql", L"C:\\Program Files\\Tarvik\\pgsql"},
        {L"\\\\?\\D:\\Tarvik DB\\pgsql", L"D:\\Tarvik DB\\pgsql"},
        {L"\\\\?\\UNC\\server\\share\\Tarvik\\pgsql", L"\\\\server\\share\\Tarvik\\pgsql"},
        {L"//server/share/pgsql", L"\\\\server\\share\\pgsql"},
        {L"\\\\?\\C:\\K\u00e4sse\\\U0001F600\\pgsql", L"C:\\K\u00e4sse\\\U0001F600\\pgsql"},
        {L"relative\\pgsql", L"relative\\pgsql"},
    };
    for (const auto& c : cases) {
        auto once = normalize_tool_folder(fs::path(c.in));
        EXPECT_EQ(once.native(), std::wstring(c.out)) << path_text(c.in);
        EXPECT_EQ(normalize_tool_folder(once).native(), once.native()) << path_text(c.in);
    }
    // An unpaired surrogate cannot be kept: it becomes U+FFFD.
    std::wstring broken = L"C:\\x";
    broken += static_cast<wchar_t>(0xDC00);
    EXPECT_EQ(normalize_tool_folder(fs::path(broken)).native(), L"C:\\x\uFFFD");
    EXPECT_EQ(pgsql_folder(fs::path(L"\\\\?\\C:\\Program Files\\Tarvik")).native(),
              L"C:\\Program Files\\Tarvik\\pgsql");
}

// A second spelling of a folder through another drive (a drive mapped onto a share, a
// substituted drive, or under Wine the Z: drive that shows the whole Unix tree) names the same
// folder as the path behind it, whatever the letter case.
namespace {

std::optional<std::wstring> other_drive_spelling(const fs::path& folder, std::wstring& mapped) {
    using UnixName = char*(CDECL*)(LPCWSTR);
    auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (unix_name != nullptr) {
        char* name = unix_name(folder.c_str());
        if (name == nullptr) {
            return std::nullopt;
        }
        std::wstring z = L"Z:" + path_from_text(name).wstring();
        HeapFree(GetProcessHeap(), 0, name);
        for (auto& c : z) {
            c = c == L'/' ? L'\\' : c;
        }
        return z;
    }
    DWORD used = GetLogicalDrives();
    for (wchar_t c = L'T'; c <= L'Y'; ++c) {
        if ((used & (1u << (c - L'A'))) == 0) {
            mapped = {c, L':'};
            if (DefineDosDeviceW(0, mapped.c_str(), folder.c_str())) {
                return mapped + L"\\";
            }
        }
    }
    mapped.clear();
    return std::nullopt;
}

} // namespace

TEST(WindowsPaths, AFolderSeenThroughAnotherDriveIsTheSameFolder) {
    tarvik::testing::TempDir dir;
    fs::path folder = dir / "Shop Backups";
    fs::create_directories(folder);
    std::wstring mapped;
    auto other = other_drive_spelling(folder, mapped);
    if (!other || !fs::exists(fs::path(*other))) {
        GTEST_SKIP() << "no second drive for the folder here";
    }
    std::wstring lower = *other;
    lower[0] = static_cast<wchar_t>(towlower(lower[0]));
    EXPECT_TRUE(same_folder(fs::path(*other), folder))
        << path_text(*other) << " resolves to "
        << path_text(platform::resolve_folder(fs::path(*other)).value_or("(none)"));
    EXPECT_TRUE(same_folder(fs::path(lower), path_from_text(to_lower_unicode(path_text(folder)))));
    EXPECT_FALSE(same_folder(fs::path(*other), dir.path()));
    if (!mapped.empty()) {
        DefineDosDeviceW(DDD_REMOVE_DEFINITION, mapped.c_str(), nullptr);
    }
}

// PostgreSQL's tools pass their own folder on to each other in the ANSI code page, so a pgsql
// folder whose path has a letter outside it must be named by its short path.
TEST(WindowsPaths, APgsqlFolderWithANonAsciiLetterIsNamedByItsShortPath) {
    tarvik::testing::TempDir dir;
    const fs::path app = dir.path() / fs::path(L"Kasse S\u00fcd");
    fs::create_directories(app / "pgsql" / "bin");

    auto is_ascii = [](const std::wstring& text) {
        for (wchar_t c : text) {
            if (c > 0x7F) {
                return false;
            }
        }
        return true;
    };
    const fs::path tools = pgsql_folder(app);
    EXPECT_TRUE(is_ascii(tools.native())) << path_text(tools);
    EXPECT_TRUE(fs::equivalent(tools, app / "pgsql")) << path_text(tools);
    EXPECT_TRUE(fs::exists(tools / "bin"));

    // A plain path is kept as written, and one that cannot be shortened (it does not exist) is
    // kept too: the tool run then names the folder the user sees.
    const fs::path plain = dir / "Kasse";
    fs::create_directories(plain);
    EXPECT_EQ(platform::ascii_path(plain).native(), plain.native());
    const fs::path missing = app / fs::path(L"gel\u00f6scht");
    EXPECT_EQ(platform::ascii_path(missing).native(), missing.native());
}
