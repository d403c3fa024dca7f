// The far copy against a far folder that answers slowly or not at all, with a real PostgreSQL
// 15 through the stand-ins: the folder is a FUSE mount (tests/integration/slow_share) whose
// writes each take a while, and whose process, stopped, leaves the folder without an answer.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sys/types.h>
#include <thread>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "common/test_support.hpp"
#include "core/backup/backup.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/folders/far_file_copy.hpp"
#include "platform/platform.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

bool mounted(const fs::path& folder) {
    std::ifstream in("/proc/mounts");
    std::string mounts{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return mounts.find(" " + path_text(folder) + " fuse") != std::string::npos;
}

int run(const std::vector<std::string>& args) {
    platform::ProcessSpec process;
    process.program = args.front();
    process.args.assign(args.begin() + 1, args.end());
    process.out_file = platform::null_device();
    process.err_file = platform::null_device();
    process.time_limit = 30s;
    auto code = platform::run_process(process);
    return code ? *code : -1;
}

class FarCopyLimitIntegration : public ClusterTest {
  protected:
    fs::path local = env.root() / "backups";
    fs::path backing = env.root() / "share";
    fs::path far = env.root() / "far";
    std::unique_ptr<platform::ChildSession> share;
    std::optional<pid_t> share_pid;

    void SetUp() override {
        if (!fs::exists("/dev/fuse") || run({"/usr/bin/python3", "-c", "import fusepy"}) != 0) {
            GTEST_SKIP() << "needs /dev/fuse and Debian's python3-fusepy for a slow far folder";
        }
        ASSERT_NO_FATAL_FAILURE(ClusterTest::SetUp());
        // About 2.5 MB of dump that does not compress: a few of the copy's chunks.
        auto r = env.psql(port, "tarvik_pos", kPosPassword, "pos",
                          "CREATE TABLE receipts AS SELECT n, md5(random()::text) || "
                          "md5(random()::text) AS line FROM generate_series(1, 40000) n");
        ASSERT_TRUE(r && r->ok) << (r ? tool_failure_text(*r) : r.error());
        fs::create_directories(backing);
        fs::create_directories(far);
    }

    void TearDown() override {
        if (share_pid) {
            ::kill(*share_pid, SIGCONT);
        }
        if (share) {
            run({"/usr/bin/umount", "-l", path_text(far)});
            share.reset();
        }
    }

    // Mounts the slow share at `far`, each write `delay` seconds long.
    void mount_share(const std::string& delay) {
        std::string script =
            std::string(TARVIK_SOURCE_DIR) + "/tests/integration/slow_share/slow_share.py";
        // The share's process id, for stopping it, comes first on its output.
        auto started = platform::start_session(
            "/bin/sh",
            {"-c", "echo $$; exec /usr/bin/python3 \"$0\" \"$1\" \"$2\" \"$3\"", script,
             path_text(backing), path_text(far), delay},
            {});
        ASSERT_TRUE(started) << started.error();
        share = std::move(*started);
        std::string said;
        auto deadline = Clock::now() + 10s;
        while (said.find('\n') == std::string::npos) {
            auto got = share->read(deadline);
            ASSERT_TRUE(got && got->kind == platform::SessionRead::Kind::Data) << said;
            said += got->bytes;
        }
        share_pid = static_cast<pid_t>(std::stoi(said));
        while (!mounted(far)) {
            ASSERT_LT(Clock::now(), deadline) << "the slow share was not mounted";
            std::this_thread::sleep_for(50ms);
        }
    }

    BackupInputs inputs(std::chrono::milliseconds limit) const {
        BackupInputs in;
        in.pg_dump = pg_tool_path(env.pgsql_dir(), "pg_dump.exe");
        in.pg_restore = pg_tool_path(env.pgsql_dir(), "pg_restore.exe");
        in.password = kSuperPassword;
        in.local_folder = local;
        in.far_folder = far;
        in.port = port;
        in.when = std::chrono::system_clock::now();
        in.step_limit = limit;
        return in;
    }
};

TEST_F(FarCopyLimitIntegration, ASlowShareEndsTheFarCopyAtItsLimitAndTheDumpStaysHere) {
    mount_share("0.02"); // a chunk of 1 MiB in 4 KiB writes: about 5 seconds
    auto began = Clock::now();
    auto outcome = take_dump(system_tools(), inputs(3s));
    auto took = Clock::now() - began;
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(list_dumps(local), std::vector<fs::path>{outcome->dump});
    ASSERT_TRUE(outcome->far_error);
    EXPECT_EQ(*outcome->far_error, far_copy_over_limit_text(3s));
    // Stopped after the first chunk past the limit, not at the end of the whole copy.
    EXPECT_LT(took, 12s);
    EXPECT_EQ(folder_names(far), std::vector<std::string>{}) << "a copy or its part stayed";

    // The same share within a limit that allows it: the copy is whole.
    auto in = inputs(60s);
    in.when += 1s;
    auto next = take_dump(system_tools(), in);
    ASSERT_TRUE(next) << next.error();
    EXPECT_FALSE(next->far_error) << *next->far_error;
    EXPECT_EQ(read_file(far / next->dump.filename()), read_file(next->dump));
}

TEST_F(FarCopyLimitIntegration, AShareThatStopsAnsweringNeverHoldsTheRun) {
    mount_share("0");
    ASSERT_EQ(::kill(*share_pid, SIGSTOP), 0);
    auto began = Clock::now();
    auto outcome = take_dump(system_tools(), inputs(2s));
    auto took = Clock::now() - began;
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(list_dumps(local), std::vector<fs::path>{outcome->dump});
    ASSERT_TRUE(outcome->far_error);
    EXPECT_EQ(*outcome->far_error, far_copy_over_limit_text(2s));
    // The limit and the wait for a write that does not come back, and no more.
    EXPECT_LT(took, 45s);
}

} // namespace
