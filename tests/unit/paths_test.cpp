/*
 * Checks where the application's files are placed below a base folder, where that base comes from,
 * and how the text of a tool folder is brought to one form. The environment variable is state
 * shared by the whole process, so each expectation about it depends on the call just before it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/text.hpp"
#include "core/common/paths.hpp"

using namespace tarvik;

TEST(Paths, FoldersHangOffTheProgramDataFolder) {
    auto p = app_paths(fs::path("base"));
    EXPECT_EQ(p.app_folder, fs::path("base") / "Tarvik");
    EXPECT_EQ(p.log_file, fs::path("base") / "Tarvik" / "logs" / "dbserver.log");
    EXPECT_EQ(p.settings_file, fs::path("base") / "Tarvik" / "dbserver.json");
    EXPECT_EQ(p.default_data_folder, fs::path("base") / "Tarvik" / "pos-db");
}

TEST(Paths, ProgramDataComesFromTheEnvironmentWithAPlatformDefault) {
#ifdef _WIN32
    // On Windows an empty value removes the variable, so this is the unset case.
    _putenv_s("ProgramData", "");
    EXPECT_EQ(path_text(program_data_folder()), "C:\\ProgramData");
    EXPECT_EQ(path_text(app_paths(program_data_folder()).log_file),
              "C:\\ProgramData\\Tarvik\\logs\\dbserver.log");
    _putenv_s("ProgramData", "D:\\Data");
    EXPECT_EQ(path_text(program_data_folder()), "D:\\Data");
#else
    unsetenv("ProgramData");
    EXPECT_EQ(program_data_folder(), fs::path("/var/lib"));
    setenv("ProgramData", "/srv/data", 1);
    EXPECT_EQ(program_data_folder(), fs::path("/srv/data"));
    // The byte 0xFF does not occur in valid UTF-8. A value that cannot be read as text is treated
    // like an unset one and gives the default.
    setenv("ProgramData", "/srv/\xff", 1);
    EXPECT_EQ(program_data_folder(), fs::path("/var/lib"));
    // Keeps the unreadable value from reaching later tests in the same process.
    unsetenv("ProgramData");
#endif
}

TEST(Paths, NormalizeToolFolderTextIsIdempotent) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"C:/Program Files/Tarvik/pgsql", "C:\\Program Files\\Tarvik\\pgsql"},
        {"\\\\?\\C:\\Tarvik\\pgsql", "C:\\Tarvik\\pgsql"},
        {"\\\\?\\UNC\\server\\share\\pgsql", "\\\\server\\share\\pgsql"},
        {"//?/UNC/server/share/pgsql", "\\\\server\\share\\pgsql"},
        {"\\\\server\\share\\pgsql", "\\\\server\\share\\pgsql"},
        {"pgsql", "pgsql"},
    };
    for (const auto& c : cases) {
        auto once = normalize_tool_folder_text(c.in);
        EXPECT_EQ(once, c.out) << c.in;
        // The result is fed in again: "\\?\UNC\server\share\pgsql" becomes "\\server\share\pgsql",
        // and that must then come back unchanged.
        EXPECT_EQ(normalize_tool_folder_text(once), once) << c.in;
    }
}
