// The first part of the move from PostgreSQL 15 to 17 against both real servers: the new
// cluster made beside the old one and pg_upgrade's check against the running 15.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "core/common/pgsql_major.hpp"
#include "core/server/server_config.hpp"
#include "core/server/upgrade_check.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

// A cluster of 15 as the install of 15 left it: the program's configuration files, the
// server running on them.
class UpgradeCheck : public ClusterTest {
  protected:
    UpgradeCheck() { major = 15; }

    void serve() override {
        ASSERT_NO_FATAL_FAILURE(stop_server());
        ASSERT_TRUE(write_config_files(data, port));
        ASSERT_NO_FATAL_FAILURE(start_server());
        sql("pos", "CREATE TABLE sales (id int PRIMARY KEY, item text)");
        sql("pos", "INSERT INTO sales SELECT g, 'item ' || g FROM generate_series(1, 500) g");
    }

    UpgradeCheckInputs inputs() const {
        UpgradeCheckInputs in;
        in.old_pgsql = env.pgsql_dir(15);
        in.new_pgsql = env.pgsql_dir(kNewestMajor);
        in.old_data = data;
        in.port = port;
        in.check_port = free_port();
        in.superuser_password = kSuperPassword;
        return in;
    }

    // The old cluster as it was: running, its rows, its own pg_hba.conf.
    void expect_old_untouched() {
        EXPECT_EQ(query("pos", "SELECT count(*) FROM sales"), "500");
        EXPECT_EQ(super("SELECT current_setting('server_version_num')::int / 10000"), "15");
        EXPECT_EQ(read_file(data / "pg_hba.conf"), pg_hba_conf_text());
    }
};

TEST_F(UpgradeCheck, PassesBesideTheRunningServerAndLeavesTheNewClusterReady) {
    auto checked = check_upgrade(system_tools(), inputs(), kNewestMajor);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, new_cluster_folder(data, kNewestMajor));
    EXPECT_EQ(checked->parent_path(), data.parent_path());
    EXPECT_EQ(cluster_major(*checked).value(), kNewestMajor);
    expect_old_untouched();
}

TEST_F(UpgradeCheck, ARefusalSaysPgUpgradesWordsAndTouchesNothing) {
    // pg_upgrade cannot carry a column of a reg* type that names objects by their numbers.
    sql("pos", "CREATE TABLE hooks (fn regproc)");
    auto checked = check_upgrade(system_tools(), inputs(), kNewestMajor);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.failure().plain, "The upgrade check refused: nothing was changed.");
    EXPECT_NE(checked.error().find("reg*"), std::string::npos) << checked.error();
    EXPECT_FALSE(fs::exists(new_cluster_folder(data, kNewestMajor)));
    expect_old_untouched();

    // Once the column is gone the check passes.
    sql("pos", "DROP TABLE hooks");
    auto again = check_upgrade(system_tools(), inputs(), kNewestMajor);
    EXPECT_TRUE(again) << again.error();
}

TEST_F(UpgradeCheck, AToolThatCannotRunOrALeftoverNewFolderEndsItBeforeAnythingIsTouched) {
    env.inject_failure("pg_upgrade-run", "pg_upgrade: could not start");
    auto failed = check_upgrade(system_tools(), inputs(), kNewestMajor);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("pg_upgrade: could not start"), std::string::npos)
        << failed.error();
    EXPECT_FALSE(fs::exists(new_cluster_folder(data, kNewestMajor)));
    env.clear_failure("pg_upgrade-run");

    fs::create_directories(new_cluster_folder(data, kNewestMajor));
    auto leftover = check_upgrade(system_tools(), inputs(), kNewestMajor);
    ASSERT_FALSE(leftover);
    EXPECT_NE(leftover.error().find("is there already"), std::string::npos) << leftover.error();
    EXPECT_TRUE(fs::is_empty(new_cluster_folder(data, kNewestMajor)));
    expect_old_untouched();
}

} // namespace
