// A cluster made before the program carried PostgreSQL 17 (an install of 15): the program
// picks the pgsql folder of the cluster's major at start, and every tool it runs on the cluster
// comes from there; the newest major's server refuses the old cluster's files.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "core/backup/backup.hpp"
#include "core/common/pgsql_major.hpp"
#include "core/folders/backup_folders.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

class OldMajorInstall : public InstalledTest {
  protected:
    fs::path far = env.root() / "far";

    OldMajorInstall() { major = 15; }

    void adjust_settings(Settings& s) override { s.backup_dir = path_text(far); }
};

TEST_F(OldMajorInstall, ItsOwnMajorsToolsServeIt) {
    EXPECT_EQ(cluster_major(data).value(), 15);
    EXPECT_EQ(app->pgsql_dir, env.pgsql_dir(15));
    EXPECT_NE(env.pgsql_dir(15), env.pgsql_dir(kNewestMajor));
    EXPECT_EQ(super("SELECT current_setting('server_version_num')::int / 10000"), "15");
    EXPECT_EQ(super("SHOW data_checksums"), "off"); // as the install of 15 made it

    auto backed = run_backup(app->backup_needs());
    ASSERT_TRUE(backed) << backed.error();
    auto dumps = list_dumps(local_backup_folder(data));
    ASSERT_EQ(dumps.size(), 1u);
    // The dump is the work of 15's pg_dump, which its pg_restore reads back.
    auto listed = run_tool(tool("pg_restore.exe"), {"--list", path_text(dumps[0])});
    ASSERT_TRUE(listed && listed->ok);
    EXPECT_NE(listed->out.find("Dumped by pg_dump version: 15."), std::string::npos) << listed->out;
}

TEST_F(OldMajorInstall, TheNewestMajorsServerRefusesItsFiles) {
    ASSERT_NO_FATAL_FAILURE(stop_server());
    const fs::path log = env.root() / "newest.log";
    auto started =
        run_tool(path_text(pg_tool_path(env.pgsql_dir(kNewestMajor), "pg_ctl.exe")),
                 {"-D", path_text(data), "-l", path_text(log), "-w", "-t", "30", "-o",
                  "-p " + std::to_string(port) + " -c listen_addresses=127.0.0.1", "start"});
    ASSERT_TRUE(started) << started.error();
    EXPECT_FALSE(started->ok);
    EXPECT_NE(read_file(log).find("incompatible with server"), std::string::npos) << read_file(log);
    // Its own major's server still starts it.
    ASSERT_NO_FATAL_FAILURE(start_server());
    EXPECT_EQ(till("SELECT 1"), "1");
}

} // namespace
