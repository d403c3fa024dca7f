// A base backup with scripted tools: what the tools are asked, where the password goes, and
// what stays of a base backup that fails its check.
#include "core/protection/base_backup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/text.hpp"
#include "common/contexts.hpp"
#include "common/test_support.hpp"
#include "core/common/settings.hpp"
#include "core/folders/archive_names.hpp"
#include "core/protection/keeping.hpp"
#include "helpers/far_folder.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono;

namespace {

// The word "Secret" in this value is what the first test searches for in the tools' arguments. A
// new value must keep that word, or the search would pass without checking anything.
const std::string kPassword = "Super-Secret 'pw' 42";

// Gives the argument right after the first occurrence of the option. The result is empty when the
// option is absent or stands last, so the end iterator is never read.
std::string arg_after(const ToolCall& call, const std::string& option) {
    auto it = std::find(call.args.begin(), call.args.end(), option);
    return it != call.args.end() && it + 1 != call.args.end() ? *(it + 1) : "";
}

struct BaseBackup : ::testing::Test {
    // Members are initialised in the order they are declared, and `local` and `far` are built from
    // `dir`, so `dir` must stay above them.
    TempDir dir;
    ScriptedTools tools;
    BaseBackupInputs inputs;
    fs::path local = dir / "backups";
    fs::path far = dir / "far";

    BaseBackup() {
        // This also creates `local` itself. The archive folder inside it is the "wal" that the
        // failure tests expect to find as the only folder left.
        fs::create_directories(archive_folder(local));
        make_far_folder(far);
        inputs.pg_basebackup = dir / "pgsql" / "bin" / "pg_basebackup.exe";
        inputs.pg_verifybackup = dir / "pgsql" / "bin" / "pg_verifybackup.exe";
        inputs.psql = dir / "pgsql" / "bin" / "psql.exe";
        inputs.password = kPassword;
        inputs.port = 7432;
        inputs.local_folder = local;
        inputs.far_folder = far;
        // Taken as UTC, this moment gives the folder name the first test expects: 2026-12-18 03:00
        // becomes base-20261218T030000Z.
        inputs.when = sys_days(year(2026) / December / 18) + hours(3);
        script(tools);
    }

    // The server archives; pg_basebackup writes a small base backup into the folder after -D.
    static void script(ScriptedTools& tools) {
        // A blank line from psql stands for a server with no archiving failure, which lets the
        // backup go on. A WAL file name here stops it, as a later test shows.
        tools.on("psql.exe", output("\n"));
        tools.on("pg_basebackup.exe", [](const ToolCall& call) -> Result<ToolOutput> {
            fs::path target = path_from_text(arg_after(call, "-D"));
            // Position and file name agree: with WAL files of 16 MB (0x1000000 bytes), 0/2000028
            // lies 0x28 bytes into segment 2 of timeline 1, which is file
            // 000000010000000000000002.
            write_text(target / "backup_label",
                       "START WAL LOCATION: 0/2000028 (file 000000010000000000000002)\n");
            write_text(target / "backup_manifest", "{\"PostgreSQL-Backup-Manifest-Version\": 1}");
            write_text(target / "base" / "1" / "1259", "rows");
            return output("");
        });
    }
};

TEST_F(BaseBackup, IsMadeCheckedAndCopiedWithThePasswordOnlyInTheEnvironment) {
    tools.on("pg_verifybackup.exe", output("backup successfully verified\n"));
    auto made = take_base_backup(tools, inputs);
    ASSERT_TRUE(made) << made.error();

    const std::string name = "base-20261218T030000Z";
    // The tools are given the name with ".part" added, while the result carries the plain name, so
    // a folder without ".part" is one that has passed its check.
    EXPECT_EQ(made->base_backup, local / name);
    EXPECT_EQ(made->far_copy, far / name);
    EXPECT_EQ(read_file(far / name / "base" / "1" / "1259"), "rows");
    EXPECT_EQ(read_file(far / name / "backup_manifest"),
              read_file(local / name / "backup_manifest"));
    // Exactly one folder may be there, so a partial copy left under another name would fail here
    // too.
    EXPECT_EQ(folder_names(far), std::vector<std::string>{name});

    auto calls = tools.calls();
    // The order is psql, pg_basebackup, pg_verifybackup. This has to be an ASSERT because the
    // lines below index into the calls.
    ASSERT_EQ(calls.size(), 3u);
    const auto& basebackup = calls[1];
    // "-X none" leaves the WAL out of the base backup, which is why the check below is pointed at
    // the archive with --wal-directory. "-w" forbids a password prompt, so the password has to
    // come from the environment.
    EXPECT_EQ(basebackup.args,
              (std::vector<std::string>{"-h", "127.0.0.1", "-p", "7432", "-U", "postgres", "-w",
                                        "-D", path_text(local / (name + ".part")), "-Fp", "-X",
                                        "none", "-c", "fast", "--manifest-checksums=CRC32C"}));
    const auto& verify = calls[2];
    EXPECT_EQ(verify.args,
              (std::vector<std::string>{"--wal-directory=" + path_text(archive_folder(local)),
                                        path_text(local / (name + ".part"))}));
    for (const auto& call : calls) {
        for (const auto& arg : call.args) {
            EXPECT_EQ(arg.find("Secret"), std::string::npos) << call.program << ": " << arg;
        }
    }
    // These are the two tools that connect to the server. The environment of pg_verifybackup,
    // which works on files, is not compared here.
    for (const auto& call : {calls[0], calls[1]}) {
        EXPECT_EQ(call.env, (EnvAdditions{{"PGPASSWORD", kPassword}})) << call.program;
    }
}

TEST_F(BaseBackup, ThatFailsItsCheckLeavesNothingAndSaysWhy) {
    struct Case {
        const char* what;
        ToolOutput verify;
        std::string error;
    };
    // Both cases are failed runs of the same tool, told apart by what it wrote to its error
    // output. A checksum mismatch blames the new base backup, while a pg_waldump failure blames
    // the WAL archive. The tool's text follows without its last line feed.
    const Case cases[] = {
        {"a file differs from the manifest",
         output("", "pg_verifybackup: error: \"base/1/1259\" has checksum mismatch\n", false),
         "the new base backup did not pass its check, so it was not kept: pg_verifybackup: "
         "error: \"base/1/1259\" has checksum mismatch"},
        {"the archive's WAL does not parse",
         output("",
                "pg_waldump: fatal: could not read file \"000000010000000000000002\": read 8192 "
                "of 16777216\npg_verifybackup: error: WAL parsing failed for timeline 1\n",
                false),
         "the WAL archive in " + path_text(archive_folder(local)) +
             " does not read back (a WAL file there is damaged or cut short), so the new base "
             "backup was not kept: pg_waldump: fatal: could not read file "
             "\"000000010000000000000002\": read 8192 of 16777216\npg_verifybackup: error: WAL "
             "parsing failed for timeline 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedTools failing;
        script(failing);
        failing.on("pg_verifybackup.exe", c.verify);
        auto made = take_base_backup(failing, inputs);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), c.error);
        // The ".part" folder must be gone as well, while the archive stays untouched.
        EXPECT_EQ(folder_names(local), std::vector<std::string>{"wal"});
        EXPECT_EQ(folder_names(far), std::vector<std::string>{});
    }
}

TEST_F(BaseBackup, EachToolRunsWithinTheStepLimitAndARunOverItSaysSoPlainly) {
    inputs.step_limit = minutes(17);
    const std::string said = "The base backup took longer than 17 minutes and was stopped; it "
                             "was not kept. The next backup tries again.";
    for (const char* tool : {"pg_basebackup.exe", "pg_verifybackup.exe"}) {
        SCOPED_TRACE(tool);
        ScriptedTools scripted; // a tool gets its answers in the order given
        // The limit is read from the call itself, so the tool under test must have been given one.
        // The failure text is then built from that value.
        scripted.on(tool, [](const ToolCall& call) -> Result<ToolOutput> {
            return fail(platform::time_limit_text(call.program, *call.time_limit));
        });
        // This must come after the time-out answer above. For pg_basebackup the time-out is then
        // met before the scripted success; for pg_verifybackup the base backup is written first
        // and the check is what runs over.
        script(scripted);
        scripted.on("pg_verifybackup.exe", output("backup successfully verified\n"));
        auto made = take_base_backup(scripted, inputs);
        ASSERT_FALSE(made);
        EXPECT_NE(made.error().find(said), std::string::npos) << made.error();
        EXPECT_EQ(folder_names(local), std::vector<std::string>{"wal"});
        for (const auto& call : scripted.calls()) {
            if (call.program.ends_with("psql.exe")) {
                continue;
            }
            EXPECT_EQ(call.time_limit, milliseconds(minutes(17))) << call.program;
        }
    }
}

TEST_F(BaseBackup, IsNotBegunWhileTheServerFailsToArchive) {
    ScriptedTools failing;
    // A name in psql's answer is the WAL file the server last failed to archive, and it reappears
    // in the error below.
    failing.on("psql.exe", output("000000010000000000000007\n"));
    auto made = take_base_backup(failing, inputs);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "the server cannot write its WAL to the archive in " +
                                path_text(archive_folder(local)) +
                                " (it last failed on 000000010000000000000007; its log says "
                                "why), so no base backup was made");
    EXPECT_EQ(failing.count("pg_basebackup.exe"), 0u);
}

// A fresh base backup asked for while a backup run holds the way is asked for again once its
// turn comes: the run's own base backup (the one a restore ends with) already answered it.
TEST_F(BaseBackup, AFreshOneThatWaitedForARunThatMadeOneMakesNone) {
    Settings settings;
    settings.data_dir = path_text(dir / "pos-db");
    settings.port = 7432;
    settings.superuser_password = kPassword;
    const fs::path need = dir / "protection-needs-fresh-base";
    ScriptedTools scripted;
    script(scripted);
    scripted.on("pg_verifybackup.exe", output("backup successfully verified\n"));
    test::BackupContext app{dir / "pgsql", dir / "dbserver.json", dir.path(), settings, scripted};
    write_text(need, "a restore to a moment began a new timeline\n");
    {
        // The hold lasts until the end of this block. The request file has to be removed before
        // that, or the waiting thread could get its turn, still find the request and make a base
        // backup.
        auto run = app.maintenance.hold();
        fresh_base_backup_when_asked(app.needs().base_backup(), true);
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_TRUE(app.archive_check.fresh_running()); // waiting for its turn
        fs::remove(need);                               // the run's base backup passed
    }
    // Waits at most 500 times 10 ms, about 5 seconds, and stops as soon as the thread is done.
    for (int i = 0; i < 500 && app.archive_check.fresh_running(); ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_FALSE(app.archive_check.fresh_running());
    EXPECT_EQ(scripted.count("pg_basebackup.exe"), 0u);
}

TEST_F(BaseBackup, AFreshOneFollowsWhenArchivingCameBackAndAFailedOneWaitsToBeTriedAgain) {
    Settings settings;
    settings.data_dir = path_text(dir / "pos-db");
    settings.port = 7432;
    settings.superuser_password = kPassword;
    const fs::path need = dir / "protection-needs-fresh-base";
    struct Case {
        const char* what;
        ToolOutput verify;
        bool made;
    };
    // The failing case must come first. Both share one folder, so a base backup kept by the
    // passing case would still be counted when the failing one expects none.
    const Case cases[] = {
        {"the check fails", output("", "pg_verifybackup: error: checksum mismatch\n", false),
         false},
        {"the check passes", output("backup successfully verified\n"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedTools scripted;
        script(scripted);
        scripted.on("pg_verifybackup.exe", c.verify);
        test::BackupContext app{dir / "pgsql", dir / "dbserver.json", dir.path(), settings,
                                scripted};
        write_text(need, "archiving was stopped\n");

        fresh_base_backup_when_asked(app.needs().base_backup(), false); // the server is not running
        EXPECT_EQ(scripted.count("pg_basebackup.exe"), 0u);
        fresh_base_backup_when_asked(app.needs().base_backup(), true);
        // Its thread is done with the App once it no longer counts as running.
        for (int i = 0; i < 500 && app.archive_check.fresh_running(); ++i) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        ASSERT_FALSE(app.archive_check.fresh_running());
        // The request file outlives a failure, so the need is not forgotten, and goes once a base
        // backup has passed its check.
        EXPECT_EQ(fs::exists(need), !c.made);
        EXPECT_EQ(list_base_backups(local).size(), c.made ? 1u : 0u);

        // A failed one is not tried again at the next pass, but only after a while.
        fresh_base_backup_when_asked(app.needs().base_backup(), true);
        EXPECT_FALSE(app.archive_check.fresh_running());
        // The count stays at 1 in both cases, but after a success that is because the request file
        // is gone.
        EXPECT_EQ(scripted.count("pg_basebackup.exe"), 1u);
    }
}

} // namespace
