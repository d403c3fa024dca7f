// The tills' password against a real PostgreSQL 15: the settings' password replaces the
// role's through the superuser.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "common/standin_env.hpp"
#include "common/test_support.hpp"
#include "core/common/settings.hpp"
#include "core/server/till_access.hpp"

using namespace tarvik;
using namespace tarvik::testing;

TEST(TillAccessIntegration, TheSettingsPasswordBecomesTheRolesPassword) {
    StandinEnv env;
    std::uint16_t port = free_port();
    fs::path data = env.root() / "pos-db";
    auto made = env.make_cluster(data, port, kSuperPassword, kPosPassword);
    ASSERT_TRUE(made) << made.error();

    Settings settings = cluster_settings(port, data);
    settings.pos_password = "Till's new pw 2";
    auto logs_in = [&](const std::string& password) {
        auto r = env.psql(port, "tarvik_pos", password, "pos", "SELECT 1");
        return r && r->ok;
    };
    ASSERT_TRUE(logs_in(kPosPassword));

    auto set = sync_till_password(system_tools(), env.pgsql_dir(), settings);
    ASSERT_TRUE(set) << set.error();
    EXPECT_TRUE(*set);
    EXPECT_TRUE(logs_in("Till's new pw 2"));
    EXPECT_FALSE(logs_in(kPosPassword));

    auto again = sync_till_password(system_tools(), env.pgsql_dir(), settings);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again);

    // A wrong superuser password leaves the role as it was.
    settings.pos_password = "third";
    settings.superuser_password = "wrong";
    EXPECT_FALSE(sync_till_password(system_tools(), env.pgsql_dir(), settings));
    EXPECT_TRUE(logs_in("Till's new pw 2"));
}

namespace {

// The installed program on its cluster, which the service runs.
struct TillPasswordChange : InstalledTest {
    void serve() override { serve_as_service(); }
};

} // namespace

TEST_F(TillPasswordChange, ANewRandomPasswordLogsInAndTheOldOneNoLonger) {
    auto logs_in = [&](const std::string& password) {
        auto r = env.psql(port, "tarvik_pos", password, "pos", "SELECT 1");
        return r && r->ok;
    };
    LogCapture log;
    const std::string old = app->copy_settings()->pos_password;
    ASSERT_TRUE(logs_in(old));

    auto made = change_till_password(*app, app->maintenance);
    ASSERT_TRUE(made) << made.error();
    EXPECT_NE(*made, old);
    EXPECT_TRUE(logs_in(*made));
    EXPECT_FALSE(logs_in(old));
    // The settings, in memory and in the file, name the new password.
    EXPECT_EQ(app->copy_settings()->pos_password, *made);
    auto saved = load_settings(settings_path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->pos_password, *made);
    // The password is in no line of the program's log.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(*made), std::string::npos) << line;
    }

    // Stopped, the server cannot take a password: nothing changes.
    stop_server();
    auto refused = change_till_password(*app, app->maintenance);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.failure().plain.find("the server is not running"), std::string::npos);
    EXPECT_EQ(load_settings(settings_path)->pos_password, *made);
}
