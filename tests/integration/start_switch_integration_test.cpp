// The first minute after a server start against a real PostgreSQL 15: without the program's
// switch the server archives nothing for checkpoint_timeout (5 minutes) after a start, so a
// till's row written then would wait that long for the archive.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "core/common/tool_runner.hpp"
#include "core/protection/archive_folder.hpp"
#include "core/protection/start_switch.hpp"
#include "core/server/server_config.hpp"
#include "core/server/service.hpp"
#include "core/server/windows_integration.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

// The program's minute, shortened so the test need not wait for it; the server's own
// archive_timeout (60 s) and checkpoint_timeout (5 minutes) stay as the install writes them.
constexpr auto kDelay = 15s;

class StartSwitchIntegration : public ClusterTest {
  protected:
    fs::path wal = env.root() / "backups" / "wal";
    Settings settings;

    // Registered as the service with archiving on, and left stopped.
    void serve() override {
        ASSERT_NO_FATAL_FAILURE(stop_server());
        auto folder = prepare_archive_folder(system_tools(), data);
        ASSERT_TRUE(folder) << folder.error();
        register_as_service(Archiving::On);
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ClusterTest::SetUp());
        settings = cluster_settings(port, data);
        settings.pos_password = kPosPassword;
    }

    std::string sql(const std::string& user, const std::string& statement) {
        return user == "postgres" ? super(statement) : till(statement);
    }

    void restart() {
        if (query_service_state(system_tools()) == ServiceState::Running) {
            ASSERT_TRUE(stop_service(system_tools()));
        }
        auto started = start_service(system_tools());
        ASSERT_TRUE(started) << started.error();
    }

    // Status passes a second apart (the program's are 5 s) for `how_long`, until `done`.
    bool passes(StartSwitch& start_switch, std::chrono::seconds how_long,
                const std::function<bool()>& done) {
        auto end = std::chrono::steady_clock::now() + how_long;
        while (std::chrono::steady_clock::now() < end) {
            start_switch.after_pass(system_tools(), env.pgsql_dir(), settings, true,
                                    std::chrono::system_clock::now());
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(1s);
        }
        return false;
    }
};

} // namespace

TEST_F(StartSwitchIntegration,
       ARowWrittenAfterAStartIsArchivedWithinTheMinuteAQuietStartAddsNothing) {
    ASSERT_NO_FATAL_FAILURE(restart());
    // What the install wrote is archived, and the stop ends the segment it is in.
    sql("tarvik_pos", "CREATE TABLE sales (id serial, item text)");
    // Nothing left for autovacuum either (initdb leaves every database's catalogs to it),
    // whose work after the start would be WAL written, with transaction ids.
    for (const char* db : {"template1", "postgres", "pos"}) {
        auto vacuumed = env.psql(port, "postgres", kSuperPassword, db, "VACUUM FREEZE ANALYZE");
        ASSERT_TRUE(vacuumed && vacuumed->ok) << db;
    }
    std::string first = sql("postgres", "SELECT pg_walfile_name(pg_current_wal_lsn())");
    sql("postgres", "SELECT pg_switch_wal()");
    ASSERT_NO_FATAL_FAILURE(restart());
    StartSwitch start_switch(kDelay);

    // A quiet start: the segment the stop began holds only its checkpoint, so no switch.
    auto archived = folder_names(wal);
    ASSERT_NE(std::find(archived.begin(), archived.end(), first), archived.end());
    EXPECT_FALSE(passes(start_switch, kDelay + 10s, [&] { return folder_names(wal) != archived; }))
        << "a quiet start archived " << folder_names(wal).back();

    // A till writes 10 s after the next start: its row is archived once the delay is over,
    // not five minutes later.
    ASSERT_NO_FATAL_FAILURE(restart());
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    sql("tarvik_pos", "INSERT INTO sales (item) VALUES ('after the start')");
    std::string segment = sql("postgres", "SELECT pg_walfile_name(pg_current_wal_lsn())");
    EXPECT_TRUE(passes(start_switch, kDelay + 20s, [&] { return fs::exists(wal / segment); }))
        << segment << " is not archived";
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, kDelay + 10s);
    EXPECT_GE(took, kDelay - 2s); // the program's switch, not the server's own
    auto dump = run_tool(path_text(pg_tool_path(env.pgsql_dir(), "pg_waldump.exe")),
                         {path_text(wal / segment)});
    ASSERT_TRUE(dump) << dump.error();
    EXPECT_NE(dump->out.find("INSERT"), std::string::npos);

    // One switch per start: the passes after it add nothing more.
    auto after = folder_names(wal);
    EXPECT_FALSE(passes(start_switch, 8s, [&] { return folder_names(wal) != after; }));
}
