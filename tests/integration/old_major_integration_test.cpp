// A cluster made before the program carried PostgreSQL 17 (an install of 15): the program
// picks the pgsql folder of the cluster's major at start, and every tool it runs on the cluster
// comes from there; the newest major's server refuses the old cluster's files.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "core/backup/backup.hpp"
#include "core/common/pgsql_major.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/program/status.hpp"
#include "core/server/service.hpp"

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

// The service the program registers again for a cluster (it had vanished) runs the cluster's
// own major, and the card says which server runs.
void expect_service_of_major(App& app, const StandinEnv& env, const fs::path& data,
                             std::uint16_t port, int major) {
    ASSERT_TRUE(write_config_files(data, port));
    auto registered = ensure_service_registered(app.tools, app.pgsql_dir, data);
    ASSERT_TRUE(registered) << registered.error();
    ASSERT_TRUE(*registered);
    std::string bin_dirs;
    for (const auto& service : fs::directory_iterator(env.state_dir() / "services")) {
        if (service.is_directory()) {
            bin_dirs += trim(read_file(service.path() / "bin_dir"));
        }
    }
    EXPECT_EQ(bin_dirs, path_text(env.pgsql_dir(major) / "bin"));
    auto started = start_service(app.tools);
    ASSERT_TRUE(started) << started.error();
    ServerStatus status;
    for (int i = 0; i < 100 && !status.server_version; ++i) {
        status = status_snapshot(app);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(status.running);
    ASSERT_TRUE(status.server_version) << status_json(status).dump();
    EXPECT_TRUE(starts_with(*status.server_version, std::to_string(major) + "."))
        << *status.server_version;
    EXPECT_EQ(status_json(status).find("server_version")->dump(),
              json_quote(*status.server_version));
}

TEST_F(OldMajorInstall, ItsServiceRunsItsOwnMajorAndTheCardSaysSo) {
    ASSERT_NO_FATAL_FAILURE(stop_server());
    expect_service_of_major(*app, env, data, port, 15);
}

class NewestMajorInstall : public InstalledTest {};

TEST_F(NewestMajorInstall, ItsServiceRunsTheNewestMajorAndTheCardSaysSo) {
    EXPECT_EQ(app->pgsql_dir, env.pgsql_dir(kNewestMajor));
    ASSERT_NO_FATAL_FAILURE(stop_server());
    expect_service_of_major(*app, env, data, port, kNewestMajor);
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
