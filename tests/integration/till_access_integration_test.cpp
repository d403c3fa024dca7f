// The tills' password against a real PostgreSQL 15: the settings' password replaces the
// role's through the superuser.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "common/standin_env.hpp"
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
