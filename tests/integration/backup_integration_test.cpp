// Backups against a real PostgreSQL 15 through the pgsql stand-ins: the dump, its restore,
// pg_dump's failures, and runs killed at random points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "core/backup/backup.hpp"
#include "core/common/settings.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/program/app.hpp"
#include "helpers/backup_child.hpp"
#include "helpers/far_folder.hpp"
#include "platform/platform.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

// Fixture shared by the dump tests. A run first writes into `local`, then copies to `far`, and
// both lie under the environment's root. The helpers below inspect those folders from outside, so
// the tests judge a run by the files it leaves as well as by its result.
class BackupIntegration : public InstalledTest {
  protected:
    fs::path local = env.root() / "backups";
    // The blank in the folder's name is deliberate test input: paths with blanks have to pass
    // unharmed through the settings, the copy and the tools' argument lists.
    fs::path far = env.root() / "far share" / "pos";

    // Set in the constructor because GoogleTest runs it before SetUp. The tests that build an App
    // of their own pass this same path again.
    BackupIntegration() { settings_path = env.root() / "dbserver.json"; }

    // Only the far folder is a setting here; the local one follows from the root. The tests count
    // on `keep` being 3: three old dumps plus a new one must leave three, and no folder may ever
    // list more.
    void adjust_settings(Settings& s) override {
        s.backup_dir = path_text(far);
        s.keep = 3;
    }

    // Changes only the password the program has stored, not the one the server knows, so a wrong
    // value here makes the next pg_dump fail to log in.
    void set_password(const std::string& password) {
        app->settings.update([&](Settings& s) { s.superuser_password = password; });
    }

    // pg_restore reads the whole archive, every data block decompressed, and fails on a
    // truncated or damaged one.
    Status restorable(const fs::path& dump) {
        // Without a database to restore into, pg_restore turns the archive into an SQL script, so
        // this check needs no running server. The script itself is thrown away.
        auto r = run_tool(tool("pg_restore.exe"), {"-f", "/dev/null", path_text(dump)});
        // Two different failures: here the tool gave no result at all, below it ran and reported
        // an error. Only the second has tool output to quote.
        if (!r) {
            return fail(r.error());
        }
        if (!r->ok) {
            return fail(path_text(dump) + ": " + tool_failure_text(*r));
        }
        return {};
    }

    // Names, sizes and times of the far folder's files: the far copy has begun when it changes.
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> far_state() const {
        std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
        std::error_code ec;
        // The error code overload makes a missing far folder an empty map instead of an exception,
        // so a state taken before the folder exists still compares properly with a later one.
        for (auto it = fs::directory_iterator(far, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            // Kept apart from `ec`, which ends the loop: a file renamed or removed between the
            // listing and these two calls must not cut the listing short. It then gets the error
            // values, which still count as a change.
            std::error_code e;
            out[path_text(it->path().filename())] = {fs::file_size(it->path(), e),
                                                     fs::last_write_time(it->path(), e)};
        }
        return out;
    }

    // Lists the unfinished files a run has left. A folder that does not exist gives an empty list,
    // so an empty result alone does not prove that the folder is there.
    std::vector<fs::path> parts(const fs::path& folder) {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            if (ends_with(path_text(it->path().filename()), ".part")) {
                out.push_back(it->path());
            }
        }
        return out;
    }
};

TEST_F(BackupIntegration, TakesARestorableDumpPrunesAndCopiesItToTheFarFolder) {
    LogCapture log;
    sql("pos", "CREATE TABLE sales (id int PRIMARY KEY, item text, amount numeric(10,2))");
    // The owner is part of the fingerprint compared further down, so the table must belong to a
    // role other than the superuser who restores it.
    sql("pos", "ALTER TABLE sales OWNER TO tarvik_pos");
    sql("pos", "INSERT INTO sales SELECT g, 'item ' || md5(g::text), g * 1.25 "
               "FROM generate_series(1, 5000) g");
    // With `keep` at 3, the new dump is the fourth in each folder, so exactly the one of 1 January
    // has to go and the one of 2 January becomes the oldest.
    for (const auto& folder : {local, far}) {
        for (const char* old : {"pos-20200101T020000Z.dump", "pos-20200102T020000Z.dump",
                                "pos-20200103T020000Z.dump"}) {
            write_text(folder / old, "old");
        }
    }

    // The run picks its own time, so its name cannot be known in advance. Names made just before
    // and just after bracket it: the stamp has a fixed width, largest unit first, so comparing the
    // names as text compares the times.
    auto before = dump_file_name(std::chrono::system_clock::now());
    auto result = run_backup(app->backup_needs());
    auto after = dump_file_name(std::chrono::system_clock::now());
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(app->backups.last_error());
    EXPECT_FALSE(app->backups.last_failure());

    auto dumps = list_dumps(local);
    ASSERT_EQ(dumps.size(), 3u);
    auto name = path_text(dumps.back().filename());
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(pos-\d{8}T\d{6}Z\.dump)"))) << name;
    EXPECT_LE(before, name);
    EXPECT_LE(name, after);
    EXPECT_EQ(path_text(dumps.front().filename()), "pos-20200102T020000Z.dump");
    auto far_dumps = list_dumps(far);
    ASSERT_EQ(far_dumps.size(), 3u);
    EXPECT_EQ(far_dumps.back(), far / name);
    // Compares the bytes, since the right name in the far folder says nothing about what was
    // copied.
    EXPECT_EQ(read_file(far / name), read_file(local / name));
    EXPECT_TRUE(parts(local).empty());
    EXPECT_TRUE(parts(far).empty());
    auto lines = log.lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "[INFO] backup taken: " + path_text(local / name)),
        lines.end());

    // The far copy restores into a new database with every row.
    sql("postgres", "CREATE DATABASE scratch");
    run_ok("pg_restore.exe",
           {"-h", "127.0.0.1", "-p", std::to_string(port), "-U", "postgres", "-w", "-d", "scratch",
            "--exit-on-error", path_text(far / name)},
           {{"PGPASSWORD", kSuperPassword}});
    // One line that changes if a row, an amount, a text or the owner is lost. The texts are joined
    // in order of id, so the physical order of the rows, which a restore may change, does not
    // matter. For 5000 rows the sum is 1.25 * 5000 * 5001 / 2 = 15628125.00.
    const std::string fingerprint =
        "SELECT count(*), sum(amount), md5(string_agg(item, ',' ORDER BY id)), "
        "pg_get_userbyid(c.relowner) FROM sales, pg_class c WHERE c.relname = 'sales' "
        "GROUP BY c.relowner";
    auto original = query("pos", fingerprint);
    // Guards the comparison below: two empty or failed answers would be equal too.
    EXPECT_NE(original.find("5000|"), std::string::npos) << original;
    EXPECT_EQ(query("scratch", fingerprint), original);
}

// The real tools, except that the real pg_dump writes into a file of its own ("<file>.whole"),
// which `hand_over` then writes to the file the run named as it sees fit, while the read-back
// follows that file.
class DumpAsideTools : public ToolRunner {
  public:
    Result<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                           const EnvAdditions& env, ToolTimeLimit limit) override {
        // Only a pg_dump call with a file after "-f" is diverted. Every other tool, pg_restore
        // included, runs with its arguments unchanged.
        auto f = std::find(args.begin(), args.end(), "-f");
        if (!aside() || !ends_with(program, "pg_dump.exe") || f == args.end() ||
            f + 1 == args.end()) {
            return run_tool(program, args, env, limit);
        }
        fs::path target = path_from_text(*(f + 1));
        fs::path own = target;
        // Appends to the file name rather than adding a path component: "x.part" becomes
        // "x.part.whole" in the same folder. That name no longer ends in ".part", so `parts` does
        // not see it, and `hand_over` has to remove it.
        own += ".whole";
        auto own_args = args;
        // The index of the value after "-f": with the option at position 2, position 3 is
        // replaced. The copy of the arguments keeps everything else as the run gave it.
        own_args[static_cast<std::size_t>(f + 1 - args.begin())] = path_text(own);
        // The tool has ended before `hand_over` is entered, so `own` is complete by then while
        // `target` has received nothing from pg_dump yet.
        return hand_over(run_tool(program, own_args, env, limit), own, target);
    }

  protected:
    virtual bool aside() const { return true; }
    virtual Result<ToolOutput> hand_over(Result<ToolOutput> r, const fs::path& own,
                                         const fs::path& target) = 0;
};

// pg_dump writes a damaged archive and still exits with 0.
class DamagingTools : public DumpAsideTools {
  public:
    // Called with the finished archive before it is copied. It must be set before a run, as
    // calling an empty std::function throws.
    std::function<void(const fs::path&)> damage;

  protected:
    Result<ToolOutput> hand_over(Result<ToolOutput> r, const fs::path& own,
                                 const fs::path& target) override {
        // The damage is done to the private file first, so the file the run named never holds a
        // good version that the read-back could accept. The successful result is passed on
        // unchanged, which leaves the check as the only thing that can notice.
        if (r && r->ok) {
            damage(own);
            // Without this option copy_file refuses a target that already exists.
            fs::copy_file(own, target, fs::copy_options::overwrite_existing);
        }
        fs::remove(own);
        return r;
    }
};

void truncate_to(const fs::path& file, std::uintmax_t size) {
    fs::resize_file(file, size);
}

void overwrite_at(const fs::path& file, std::uintmax_t offset) {
    // Opening for reading as well as writing keeps the existing bytes; output mode alone would
    // empty the file.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    // The length is given because the second byte is zero and would end a C string. The file's
    // size stays the same, so a check of the size alone would miss this damage.
    f.write("\xff\x00\xaa\x55", 4);
}

TEST_F(BackupIntegration, ADamagedArchiveNeverBecomesADump) {
    sql("pos", "CREATE TABLE sales (id int PRIMARY KEY, item text)");
    sql("pos", "INSERT INTO sales SELECT g, md5(g::text) FROM generate_series(1, 20000) g");
    write_text(local / "pos-20200101T020000Z.dump", "old");
    write_text(far / "pos-20200101T020000Z.dump", "old");
    // Seeded with the old dump's name, so the test can tell a record left alone by a failed run
    // from one rewritten by a checked run.
    write_text(env.root() / "last-checked-dump", "pos-20200101T020000Z.dump\n");

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
    };
    auto size_of = [](const fs::path& f) { return fs::file_size(f); };
    const Case cases[] = {
        {"cut inside the header", [](const fs::path& f) { truncate_to(f, 5); }},
        {"cut inside the table of contents", [](const fs::path& f) { truncate_to(f, 300); }},
        {"cut in the middle of the rows",
         [&](const fs::path& f) { truncate_to(f, size_of(f) / 2); }},
        {"the last byte missing", [&](const fs::path& f) { truncate_to(f, size_of(f) - 1); }},
        {"rows overwritten in the middle",
         [&](const fs::path& f) { overwrite_at(f, size_of(f) / 2); }},
        {"rows overwritten near the end",
         [&](const fs::path& f) { overwrite_at(f, size_of(f) - 20); }},
    };
    // Declared before the App that uses it, so it is destroyed after it. The loop changes `damage`
    // on this one object between runs.
    DamagingTools tools;
    Settings settings = *app->copy_settings();
    App damaged{env.pgsql_dir(), env.root() / "dbserver.json", env.root(), settings, tools};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tools.damage = c.damage;
        auto result = run_backup(damaged.backup_needs());
        ASSERT_FALSE(result);
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix. The rest of the message is pg_restore's own wording, which differs with the
        // damage.
        EXPECT_EQ(result.error().rfind("the new dump did not read back in full, so it was not "
                                       "kept: pg_restore: error: ",
                                       0),
                  0u)
            << result.error();
        EXPECT_EQ(damaged.backups.last_error(), result.error());
        EXPECT_TRUE(damaged.backups.last_failure());
        std::vector<fs::path> only_old = {local / "pos-20200101T020000Z.dump"};
        EXPECT_EQ(list_dumps(local), only_old);
        EXPECT_TRUE(parts(local).empty());
        // Still just the old dump: a dump that fails its check must not reach the far folder
        // either.
        EXPECT_EQ(list_dumps(far).size(), 1u);
        EXPECT_EQ(read_file(env.root() / "last-checked-dump"), "pos-20200101T020000Z.dump\n");
    }

    // Undamaged, the same run passes its check and counts.
    tools.damage = [](const fs::path&) {};
    // The control for the cases above: the archive takes the same detour through a second file, so
    // their failures came from the damage and not from the copying.
    auto result = run_backup(damaged.backup_needs());
    ASSERT_TRUE(result) << result.error();
    auto newest = list_dumps(local).back();
    EXPECT_EQ(read_file(env.root() / "last-checked-dump"), path_text(newest.filename()) + "\n");
    EXPECT_TRUE(restorable(far / newest.filename()));
}

// The real tools, except that pg_dump's archive reaches the file the run named slowly: the
// real pg_dump writes into a file of its own, which is then written out in small pieces with
// pauses, its head written again at the end as pg_dump writes its table of contents again.
// With `fail_after_half`, the writing stops half way and pg_dump exits with 1.
class SlowDumpTools : public DumpAsideTools {
  public:
    bool slow = false;
    bool fail_after_half = false;

  protected:
    // With `slow` off, even pg_dump runs directly on the file the run named, which is what the
    // delayed start case needs.
    bool aside() const override { return slow; }
    Result<ToolOutput> hand_over(Result<ToolOutput> r, const fs::path& own,
                                 const fs::path& target) override {
        if (!r || !r->ok) {
            return r;
        }
        std::string whole = read_file(own);
        fs::remove(own);
        std::size_t end = fail_after_half ? whole.size() / 2 : whole.size();
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        // An archive of 40000 bytes goes out as 16384, 16384 and 7232 bytes. When it fails half
        // way, `end` is 20000 and the pieces are 16384 and 3616.
        for (std::size_t at = 0; at < end; at += 16384) {
            out.write(whole.data() + at,
                      static_cast<std::streamsize>(std::min<std::size_t>(16384, end - at)));
            // Hands each piece to the system at once. Left in the stream's buffer, it would be
            // invisible to the reader following the file, and the pauses would test nothing.
            out.flush();
            std::this_thread::sleep_for(2ms);
        }
        if (fail_after_half) {
            // Replaces the real pg_dump's success. The half archive stays in the target, so the
            // run itself has to clear it away.
            return output(
                "", "pg_dump: error: could not write to output file: No space left on device\n",
                false);
        }
        // Goes back and writes the same first bytes again, at most 4096 and fewer for a shorter
        // archive. The content does not change, but the file is still being written after its end
        // has appeared. The stream closes when this method returns, before the run sees pg_dump's
        // result.
        out.seekp(0);
        out.write(whole.data(),
                  static_cast<std::streamsize>(std::min<std::size_t>(4096, whole.size())));
        return r;
    }
    static ToolOutput output(std::string out, std::string err, bool ok) {
        return ToolOutput{std::move(out), std::move(err), ok};
    }
};

TEST_F(BackupIntegration, TheCheckFollowsPgDumpHoweverSlowlyItWrites) {
    sql("pos", "CREATE TABLE sales (id int PRIMARY KEY, item text)");
    sql("pos", "INSERT INTO sales SELECT g, md5(g::text) || md5((g * 7)::text) FROM "
               "generate_series(1, 100000) g");
    write_text(local / "pos-20200101T020000Z.dump", "old");
    write_text(far / "pos-20200101T020000Z.dump", "old");
    write_text(env.root() / "last-checked-dump", "pos-20200101T020000Z.dump\n");
    fs::path delay = env.state_dir() / "delay" / "pg_dump-run";

    struct Case {
        const char* what;
        std::function<void(SlowDumpTools&)> arrange;
        std::string error; // empty: the run gives a checked dump
    };
    // The order matters: the first case leaves the delay file in place and the second removes it,
    // so the third also starts without a delay.
    const Case cases[] = {
        {"pg_dump starts writing two seconds late", [&](SlowDumpTools&) { write_text(delay, "2"); },
         ""},
        {"pg_dump writes in small pieces with pauses",
         [&](SlowDumpTools& t) {
             fs::remove(delay);
             t.slow = true;
         },
         ""},
        {"pg_dump fails half way through",
         [&](SlowDumpTools& t) {
             t.slow = true;
             t.fail_after_half = true;
         },
         "pg_dump: error: could not write to output file: No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // New for each case, so `slow` and `fail_after_half` do not carry over from the case
        // before.
        SlowDumpTools tools;
        c.arrange(tools);
        App slow_app{env.pgsql_dir(), env.root() / "dbserver.json", env.root(),
                     *app->copy_settings(), tools};
        auto before = list_dumps(local);
        auto result = run_backup(slow_app.backup_needs());
        EXPECT_TRUE(parts(local).empty());
        EXPECT_TRUE(parts(far).empty());
        if (!c.error.empty()) {
            ASSERT_FALSE(result);
            // The whole text must match: pg_dump's own message is reported, not a complaint from
            // the read-back about the half archive it was following.
            EXPECT_EQ(result.error(), c.error);
            EXPECT_EQ(list_dumps(local), before);
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        auto newest = list_dumps(local).back();
        EXPECT_EQ(read_file(env.root() / "last-checked-dump"), path_text(newest.filename()) + "\n");
        EXPECT_TRUE(restorable(newest));
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole archives.
        EXPECT_TRUE(read_file(far / newest.filename()) == read_file(newest));
        // One second apart, so the next run's dump has a name of its own.
        std::this_thread::sleep_for(1100ms);
    }
    fs::remove(delay);
}

TEST_F(BackupIntegration, PgDumpFailuresLeaveNoPartNoDumpAndHoldTheSchedule) {
    write_text(local / "pos-20200101T020000Z.dump", "old");
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string words;
    };
    const Case cases[] = {
        {"wrong superuser password", [&] { set_password("not the password"); },
         "password authentication failed for user \"postgres\""},
        {"server stopped",
         [&] {
             // Puts the right password back first; the failure must come from the stopped server
             // and not from the case before.
             set_password(kSuperPassword);
             run_ok("pg_ctl.exe", {"-D", path_text(data), "-m", "fast", "-w", "stop"});
         },
         "Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        auto before = std::chrono::steady_clock::now();
        auto result = run_backup(app->backup_needs());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().rfind("pg_dump: error: ", 0), 0u) << result.error();
        EXPECT_NE(result.error().find(c.words), std::string::npos) << result.error();
        EXPECT_EQ(app->backups.last_error(), result.error());
        ASSERT_TRUE(app->backups.last_failure());
        // Shows that the recorded time belongs to this run and was not left over from the previous
        // case.
        EXPECT_GE(*app->backups.last_failure(), before);
        std::vector<fs::path> expected = {local / "pos-20200101T020000Z.dump"};
        EXPECT_EQ(list_dumps(local), expected);
        EXPECT_TRUE(parts(local).empty());
        // Nothing in this test has created the far folder yet, so its absence shows that a failed
        // dump never gets as far as the copy.
        EXPECT_FALSE(fs::exists(far));
    }

    // Back up and running, the next run succeeds and clears the failure.
    start_server();
    ASSERT_TRUE(run_backup(app->backup_needs()));
    EXPECT_FALSE(app->backups.last_failure());
    // The old dump and the new one: two are within the limit of three, so nothing is pruned.
    EXPECT_EQ(list_dumps(local).size(), 2u);
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::ifstream stat(it->path() / "stat");
        std::string line;
        // Skips entries that are not processes, such as /proc/meminfo, and processes that ended
        // after the listing was read.
        if (!std::getline(stat, line)) {
            continue;
        }
        // pid (comm) state ppid ...; comm may hold blanks, so read after the last ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        // From "42 (a) b) S 7 ..." this leaves " S 7 ...", which gives the state S and the parent
        // 7.
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == pid) {
            // Converted only after a match, because /proc also has names that are not numbers.
            // "self" does have a stat file, but it describes the test process, which is not a
            // child of `pid`.
            out.push_back(static_cast<pid_t>(std::stol(path_text(it->path().filename()))));
        }
    }
    return out;
}

TEST_F(BackupIntegration, ARunKilledAtAnyPointNeverLeavesATruncatedDump) {
    // About 30 MB of rows that do not compress well, so a run takes a while.
    sql("pos", "CREATE TABLE blob AS SELECT g AS id, md5(random()::text) || md5(random()::text) "
               "|| md5(random()::text) || md5(random()::text) AS payload "
               "FROM generate_series(1, 200000) g");
    make_far_folder(far);

    // An undisturbed run measures how long one takes on this machine, and the random kill times
    // are scaled to that.
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_backup(app->backup_needs()));
    auto whole_run = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(list_dumps(far).size(), 1u);

    std::mt19937 random(std::random_device{}());
    // Reaches a tenth past the measured time: for a run of 2 seconds, 0 to 2200000 microseconds.
    // Kills can thus also fall on the last steps of a slower run, or after its end.
    std::uniform_int_distribution<long long> delay(
        0, std::chrono::duration_cast<std::chrono::microseconds>(whole_run).count() * 11 / 10);
    // The size and time at which each dump was last read in full. A new path starts with size 0,
    // which no real archive has, so it is always read; an unchanged dump is not read again in
    // later rounds.
    std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>> checked;
    int pg_dump_killed = 0;
    std::uniform_int_distribution<int> copy_delay(0, 3000); // microseconds
    int far_copies_hit = 0;
    for (int round = 0; round < 9; ++round) {
        // 0: the program dies at a random point; 1: only pg_dump dies, at a random point;
        // 2: the program dies as soon as the far copy has begun.
        int mode = round % 3;
        bool kill_program = mode != 1;
        SCOPED_TRACE("round " + std::to_string(round) + ", mode " + std::to_string(mode));
        auto far_before = far_state();
        // The program: a child process of its own group running one backup.
        const pid_t child = start_backup_child(*app);
        ASSERT_GE(child, 0);
        // The child is reaped exactly once: a run can finish (far copy and all) between two
        // looks at the far folder, and then the poll below is what reaps it.
        int status = 0;
        // Once reaped, the process number may be given to another process, so neither a kill nor a
        // second wait may follow.
        bool reaped = false;
        if (mode == 2) {
            // Ends even when the run never touches the far folder, because the child's exit is
            // polled too.
            while (far_state() == far_before) {
                pid_t w = ::waitpid(child, &status, WNOHANG);
                ASSERT_NE(w, -1) << "waitpid: " << std::strerror(errno);
                if (w == child) {
                    reaped = true;
                    break;
                }
                std::this_thread::sleep_for(20us);
            }
            if (!reaped) {
                // A short random wait after the first sign of the copy spreads the kills over its
                // course instead of always hitting its start.
                std::this_thread::sleep_for(std::chrono::microseconds(copy_delay(random)));
            }
            far_copies_hit += far_state() != far_before;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        }
        if (!reaped) {
            if (kill_program) {
                ::kill(-child, SIGKILL); // the program and the pg_dump it started
            } else {
                // Only direct children are hit, so the program lives on and has to deal with its
                // tool's death. If no tool is running at that moment, nothing is killed and the
                // run goes on to its end.
                for (pid_t p : children_of(child)) {
                    ::kill(p, SIGKILL);
                }
            }
            // Waits for the end in both cases, so the program no longer changes the folders while
            // they are examined.
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            // Counts only a program that ended by itself with code 1; death by a signal does not
            // satisfy WIFEXITED.
            if (!kill_program && WIFEXITED(status) && WEXITSTATUS(status) == 1) {
                ++pg_dump_killed;
            }
            // Anything left of the group after the program died.
            ::kill(-child, SIGKILL);
        }

        // Whatever the folders hold under a dump's name is whole.
        for (const auto& folder : {local, far}) {
            auto dumps = list_dumps(folder);
            // The limit must hold after a killed run as well, not only after one that finished.
            EXPECT_LE(dumps.size(), 3u);
            for (const auto& dump : dumps) {
                std::error_code ec;
                std::pair<std::uintmax_t, fs::file_time_type> seen{fs::file_size(dump, ec),
                                                                   fs::last_write_time(dump, ec)};
                if (checked[dump] == seen) {
                    continue;
                }
                checked[dump] = seen;
                auto ok = restorable(dump);
                EXPECT_TRUE(ok) << ok.error();
            }
        }
    }

    // The next run succeeds and clears what the killed ones left.
    auto result = run_backup(app->backup_needs());
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(parts(local).empty());
    EXPECT_TRUE(parts(far).empty());
    auto newest = list_dumps(local).back();
    EXPECT_EQ(list_dumps(far).back(), far / newest.filename());
    EXPECT_TRUE(restorable(newest));
    EXPECT_TRUE(restorable(far / newest.filename()));
    // Printed and not asserted: where the random kills land differs each time, so the counts only
    // tell a reader how much this execution covered.
    std::cout << "[          ] pg_dump killed in " << pg_dump_killed
              << " of 3 rounds, the program in its far copy " << far_copies_hit
              << " times; one run took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(whole_run).count()
              << " ms\n";
}

} // namespace
