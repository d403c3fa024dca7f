#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/text.hpp"
#include "common/fake_shell.hpp"
#include "common/test_support.hpp"
#include "core/common/paths.hpp"
#include "core/front/program.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

// The set-up hook starts threads that run until the process ends, holding on to the program
// and its shell, so both live for the rest of the test process (each test runs in a process
// of its own under ctest).
struct Started {
    FakeShell* shell = new FakeShell;
    Program* program = new Program;
};

// Kept reachable (and never destroyed) while the threads of the set-up hook run.
std::vector<Started>* const kept = new std::vector<Started>;

// Like the program itself, a test process that started the background threads ends without
// running static destructors under their feet, once the results are written.
class EndLikeTheProgram : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
        if (!kept->empty()) {
            std::fflush(nullptr);
            std::_Exit(unit.Passed() ? 0 : 1);
        }
    }
};

const bool kListening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EndLikeTheProgram);
    return true;
}();

struct Fixture {
    TempDir dir;
    Fixture() {
        set_env("ProgramData", path_text(dir / "data"));
        set_env("XDG_CONFIG_HOME", path_text(dir / "config"));
    }
    ~Fixture() {
        unset_env("ProgramData");
        unset_env("XDG_CONFIG_HOME");
    }
    fs::path app_folder() const { return dir / "data" / "Tarvik"; }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(app_folder() / "logs" / "dbserver.log"));
        std::string line;
        while (std::getline(in, line)) {
            out.push_back(line.substr(9));
        }
        return out;
    }
    Started start(std::vector<std::string> args) {
        Started s;
        kept->push_back(s);
        auto r = s.program->setup(*s.shell, args, dir / "bin");
        EXPECT_TRUE(r) << r.error();
        return s;
    }
};

} // namespace

TEST(Startup, NotInstalledShowsTheWindowAndSendsTheFirstStatusAtOnce) {
    Fixture f;
    write_text(f.app_folder() / "dbserver.json", "{\"port\": 7432,");
    Started s = f.start({"--tray"});
    auto lines = f.log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[WARN] " + path_text(f.app_folder() / "dbserver.json") +
                                 " could not be read: ",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1], "[INFO] Tarvik DB Server 0.1.2 starting (not installed)");
    EXPECT_EQ(s.shell->shown, 1);
    ASSERT_EQ(s.shell->entries.size(), 9u);
    auto first = s.shell->wait_for("status", 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].rfind("{\"installed\":false,\"state\":\"Not installed\"", 0), 0u);
    EXPECT_EQ(s.program->app()->pgsql_dir, normalize_tool_folder(f.dir / "bin" / "pgsql"));
#ifndef _WIN32
    // The start-up entry comes back at every start.
    auto entry = f.dir / "config" / "autostart" / "tarvik-dbserver.desktop";
    std::string text = read_file(entry);
    EXPECT_NE(text.find("Exec=\"" + path_text(fs::read_symlink("/proc/self/exe")) + "\" --tray\n"),
              std::string::npos)
        << text;
#endif
}

TEST(Startup, InstalledWithTrayStaysHiddenAndAVanishedServiceIsReported) {
    Fixture f;
    Settings settings;
    settings.port = 7432;
    settings.data_dir = path_text(f.dir / "pos-db");
    ASSERT_TRUE(save_settings(settings, f.app_folder() / "dbserver.json"));
    std::string old_path = platform::get_env("PATH").value_or("/usr/bin:/bin");
    set_env("PATH", path_text(f.dir / "empty"));
    Started hidden = f.start({"--tray"});
    Started shown = f.start({"--TRAY"});
    EXPECT_EQ(hidden.shell->shown, 0);
    EXPECT_EQ(shown.shell->shown, 1);
    // sc.exe cannot run here, so the service reads as missing; there is no cluster either.
    // The status thread looks after the service once its first status is out.
    const std::string warning =
        "[WARN] the service is missing and could not be registered: " + settings.data_dir +
        " holds no database; uninstall and install again";
    auto warnings = [&] {
        auto lines = f.log_lines();
        return std::count(lines.begin(), lines.end(), warning);
    };
    for (int i = 0; i < 200 && warnings() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    set_env("PATH", old_path);
    EXPECT_EQ(warnings(), 2);
    EXPECT_EQ(f.log_lines().at(0), "[INFO] Tarvik DB Server 0.1.2 starting (installed)");
}

TEST(Startup, WithoutItsOwnFolderTheProgramCannotStart) {
    Fixture f;
    FakeShell shell;
    Program program;
    auto r = program.setup(shell, {}, std::nullopt);
    EXPECT_FALSE(r);
}
