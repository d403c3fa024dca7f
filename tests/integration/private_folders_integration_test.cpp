// What an install and a backup make on the disk is closed to other accounts, against the real
// PostgreSQL 15 through the stand-ins (which run the server as an unprivileged account).
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "common/contexts.hpp"
#include "core/backup/backup.hpp"
#include "core/common/owned_folders.hpp"
#include "core/common/settings.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/install/install.hpp"
#include "core/server/service.hpp"
#include "platform/platform.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path_text(path);
    return st;
}

unsigned mode_of(const fs::path& path) {
    return stat_of(path).st_mode & 07777;
}

class PrivateFolders : public SandboxedTest {
  protected:
    fs::path shop = env.root() / "shop";
    fs::path data = shop / "pos-db";
    fs::path far = env.root() / "far" / "backups";
    test::BackupContext app{env.pgsql_dir(), settings_path, env.root(), std::nullopt,
                            system_tools()};
    std::vector<int> steps;

    Status install() {
        return run_install(app, port, path_text(data), path_text(far), false,
                           [this](int step, const Status&) { steps.push_back(step); });
    }
};

TEST_F(PrivateFolders, AnInstallAndABackupLeaveEveryFolderAndFileToTheirOwnerAlone) {
    // A umask that would open everything to everyone changes nothing.
    mode_t old_mask = ::umask(0);
    auto installed = install();
    ASSERT_TRUE(installed) << installed.error();
    auto backup = run_backup(app.needs());
    ::umask(old_mask);
    ASSERT_TRUE(backup) << backup.error();

    const fs::path local = local_backup_folder(data);
    auto dumps = list_dumps(local);
    ASSERT_EQ(dumps.size(), 1u);
    auto far_dumps = list_dumps(far);
    ASSERT_EQ(far_dumps.size(), 1u);

    // Folders that hold something of the program's, and the files in them.
    struct Case {
        fs::path path;
        unsigned mode;
    };
    const Case exact[] = {
        {settings_path.parent_path(), 0700},
        {settings_path, 0600},
        {data, 0700},
        // The server's account passes through to its archive folder, and nothing more.
        {local, 0710},
        {local / "wal", 0700},
        {dumps[0], 0600},
        {far, 0700},
        {far.parent_path(), 0700},
        {far_dumps[0], 0600},
    };
    for (const auto& c : exact) {
        EXPECT_EQ(mode_of(c.path), c.mode) << path_text(c.path);
    }
    // The folder above the data folder was made by the install too: nobody else may list or
    // change it, while the server's account may still pass through to its data folder.
    EXPECT_EQ(mode_of(shop) & 0766u, 0700u) << std::oct << mode_of(shop);
    // The server's account owns its data folder and keeps working in it.
    EXPECT_NE(stat_of(data).st_uid, stat_of(local).st_uid);
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Running);

    // The folder the server itself writes into inside the local backups (its archive), made
    // by the install: the server's account may write there and pass through the backups to
    // it, and nothing more.
    const fs::path archive = local / "wal";
    EXPECT_EQ(platform::owner_may_write(archive, data), true);
    EXPECT_EQ(stat_of(archive).st_uid, stat_of(data).st_uid);
    EXPECT_EQ(mode_of(local), 0710u);
    EXPECT_EQ(stat_of(local).st_gid, stat_of(data).st_gid);
    EXPECT_EQ(mode_of(dumps[0]), 0600u);
}

TEST_F(PrivateFolders, ALinkOrAFolderOfAnotherAccountIsRefusedBeforeAnyStep) {
    fs::create_directories(env.root() / "elsewhere");
    fs::create_directories(shop);
    fs::create_directory_symlink(env.root() / "elsewhere", data);
    auto refused = install();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The data folder " + path_text(data) +
                                   " is a link to another folder (a symbolic link or a "
                                   "junction). Choose the folder itself, or a new one.");
    EXPECT_TRUE(steps.empty());

    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can hand a folder to another account";
    }
    fs::remove(data);
    // Another account's folder where this machine's own backups go: it could read every dump.
    const fs::path local = local_backup_folder(data);
    fs::create_directories(local);
    ASSERT_EQ(::chown(local.c_str(), 65534, 65534), 0);
    refused = install();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The folder for this machine's own backups, " + path_text(local) +
                                   ", belongs to another account, which could open it to "
                                   "anyone. Choose a folder of your own, or a new one.");
    EXPECT_TRUE(steps.empty());
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(far));
}

} // namespace
