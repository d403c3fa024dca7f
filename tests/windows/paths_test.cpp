// The tool-folder rule on real Windows paths.
#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "core/text.hpp"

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
