/*
 * Runs the uninstall against real folders in a temporary directory, while scripted tools stand in
 * for sc, netsh and schtasks. A Machine lays out the folders and saves the settings file through
 * which uninstall learns where the data and the far backups lie. The tests then compare three
 * things: the recorded tool calls, the captured log and what is left on disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/install/uninstall.hpp"

using namespace tarvik;
using namespace tarvik::testing;
namespace fs = std::filesystem;

namespace {

// Members initialize in declaration order, so dir must stay before paths, and paths before the
// folders built from it.
struct Machine {
    TempDir dir;
    AppPaths paths = app_paths(dir.path());
    fs::path data = paths.app_folder / "pos-db";
    // Found from the data folder's name alone: the same name, then ".replaced-" and a time. The
    // lookalike shares only the "pos-db" start.
    fs::path kept = paths.app_folder / "pos-db.replaced-20270102T230500Z";
    fs::path backups = paths.app_folder / "backups";
    fs::path lookalike = paths.app_folder / "pos-db-old"; // not the program's
    fs::path far = dir.path() / "far";

    Machine() {
        for (const auto& f : {data, kept, backups, lookalike, far}) {
            fs::create_directories(f);
            // A file in each folder means that removing it has to be recursive, and that a folder
            // emptied by mistake shows.
            std::ofstream(f / "file") << "x";
        }
        Settings s;
        s.port = 7432;
        s.data_dir = path_text(data);
        s.backup_dir = path_text(far);
        EXPECT_TRUE(save_settings(s, paths.settings_file));
    }
};

// Shortens each call to its file name and first argument, such as "sc.exe stop", in call order, so
// that steps can be searched and their order compared.
std::vector<std::string> programs(const ScriptedTools& tools) {
    std::vector<std::string> out;
    for (const auto& call : tools.calls()) {
        std::string name = path_text(fs::path(call.program).filename());
        out.push_back(name + (call.args.empty() ? "" : " " + call.args[0]));
    }
    return out;
}

} // namespace

TEST(Uninstall, NamesTheDataFolderWhatRestoresKeptAsideAndThisMachinesBackups) {
    Machine m;
    Settings s;
    s.data_dir = path_text(m.data);
    // The vectors compare in order too: data folder, kept-aside copies, then backups.
    EXPECT_EQ(database_folders(s), (std::vector<fs::path>{m.data, m.kept, m.backups}));
    // Gone folders are not named; a data folder at a drive's root is never named.
    fs::remove_all(m.kept);
    fs::remove_all(m.backups);
    EXPECT_EQ(database_folders(s), (std::vector<fs::path>{m.data}));
    s.data_dir = path_text(m.data.root_path());
    EXPECT_TRUE(database_folders(s).empty());
}

TEST(Uninstall, RemovesServiceRuleAndTaskAndKeepsOrRemovesTheDatabase) {
    for (bool remove_data : {false, true}) {
        SCOPED_TRACE(remove_data);
        Machine m;
        ScriptedTools tools;
        script_sc_queries(tools, {kScRunning, kScRunning, kScStopped});
        tools.on("netsh.exe", output("Deleted 1 rule(s).\n"));
        tools.on("schtasks.exe", output("SUCCESS\n"));
        LogCapture log;
        EXPECT_TRUE(uninstall(tools, m.paths, remove_data));
        auto ran = programs(tools);
        for (const char* step :
             {"sc.exe stop", "sc.exe delete", "netsh.exe advfirewall", "schtasks.exe /Delete"}) {
            EXPECT_NE(std::find(ran.begin(), ran.end(), step), ran.end()) << step;
        }
        // The service is stopped before it is removed.
        EXPECT_LT(std::find(ran.begin(), ran.end(), "sc.exe stop") - ran.begin(),
                  std::find(ran.begin(), ran.end(), "sc.exe delete") - ran.begin());
        for (const auto& f : {m.data, m.kept, m.backups}) {
            EXPECT_EQ(fs::exists(f), !remove_data) << f;
            EXPECT_NE(log.text().find((remove_data ? "removed " : "kept ") + path_text(f)),
                      std::string::npos)
                << log.text();
        }
        EXPECT_EQ(fs::exists(m.paths.settings_file), !remove_data);
        // Never the far folder, nor a folder that only looks like the data folder.
        EXPECT_TRUE(fs::exists(m.far / "file"));
        EXPECT_TRUE(fs::exists(m.lookalike / "file"));
        EXPECT_NE(log.text().find("the backup folder " + path_text(m.far) + " is not touched"),
                  std::string::npos);
    }
}

TEST(Uninstall, GoesOnPastAFailureAndReturnsIt) {
    Machine m;
    ScriptedTools tools;
    tools.on("sc.exe", [](const ToolCall& call) -> Result<ToolOutput> {
        // Only the delete fails; every other sc call reports a stopped service, so the error
        // returned at the end must come from this step.
        if (call.args[0] == "delete") {
            return output("", "[SC] DeleteService FAILED 5:\n\nAccess is denied.\n", false);
        }
        return output(kScStopped);
    });
    // netsh fails when no rule matches, yet the log must count that as removed, with "(there was
    // none)".
    tools.on("netsh.exe", output("No rules match the specified criteria.\n", "", false));
    tools.on("schtasks.exe", output("SUCCESS\n"));
    LogCapture log;
    auto done = uninstall(tools, m.paths, true);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("Access is denied."), std::string::npos) << done.error();
    // The task and the data folder come after the failed delete, which shows that the remaining
    // steps still ran.
    EXPECT_EQ(tools.count("schtasks.exe"), 1u);
    EXPECT_FALSE(fs::exists(m.data));
    EXPECT_NE(log.text().find("removed the firewall rule \"Tarvik POS DB\" (there was none)"),
              std::string::npos);
}
