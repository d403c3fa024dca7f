// The program's own restore_command run the way the server for Windows runs it: the command
// text in quotes handed to cmd.exe /c, in the data folder, with folders whose names hold
// letters that the ANSI code page has and letters it lacks.
#include <gtest/gtest.h>

#include <windows.h>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/restore/point_in_time.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

const fs::path kProgram = fs::path(TARVIK_BUILD_DIR) / "tarvik-dbserver.exe";

// cmd.exe /c with the command wrapped in one more pair of quotes, as the server's system()
// does; the exit code, or -1 when it could not run.
int run_as_the_server(const std::string& command, const fs::path& folder) {
    std::wstring line = L"cmd.exe /c \"" + path_from_text(command).native() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        folder.c_str(), &si, &pi)) {
        return -1;
    }
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

std::string with(std::string command, const std::string& file) {
    auto put = [&command](const std::string& what, const std::string& by) {
        auto at = command.find(what);
        ASSERT_NE(at, std::string::npos) << command;
        command.replace(at, what.size(), by);
    };
    put("%f", file);
    put("%p", "pg_wal\\RECOVERYXLOG");
    return command;
}

TEST(FetchWalUnderCmd, TheServersShellRunsTheProgramWhateverTheFoldersAreCalled) {
    TempDir dir;
    // "ö" and "é" are in the Western ANSI code page; "Ω" and "ő" are not.
    const fs::path shop = dir.path() / path_from_text("Kassen Daten \xc3\xb6 \xce\xa9");
    const fs::path data = shop / "pos-db";
    const fs::path local_wal = shop / "backups" / "wal";
    const fs::path far_wal = dir.path() / path_from_text("Sicherung \xc3\xa9 \xc5\x91") / "wal";
    fs::create_directories(data / "pg_wal");
    fs::create_directories(local_wal);
    fs::create_directories(far_wal);
    write_text(local_wal / "000000010000000000000002", "local 2");
    write_text(far_wal / "000000010000000000000003", "far_wal 3");
    write_text(far_wal / "000000010000000000000004.partial", "streamed 4");
    const auto command = restore_command_text(local_wal, far_wal, kProgram);
    for (char c : command) {
        ASSERT_LT(static_cast<unsigned char>(c), 0x80) << command;
    }
    const fs::path target = data / "pg_wal" / "RECOVERYXLOG";
    struct Case {
        std::string file;
        int code;
        std::string content;
    };
    for (const auto& c : std::vector<Case>{{"000000010000000000000002", 0, "local 2"},
                                           {"000000010000000000000003", 0, "far_wal 3"},
                                           {"000000010000000000000004", 0, "streamed 4"},
                                           {"000000010000000000000005", 1, ""},
                                           {"..\\..\\000000010000000000000002", 126, ""}}) {
        SCOPED_TRACE(c.file);
        fs::remove(target);
        EXPECT_EQ(run_as_the_server(with(command, c.file), data), c.code);
        if (c.code == 0) {
            ASSERT_TRUE(fs::exists(target));
            EXPECT_EQ(read_file(target), c.content);
        } else {
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

} // namespace
