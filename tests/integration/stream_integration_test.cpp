// The stream to the far folder against a real PostgreSQL 15 through the stand-ins: a till's
// rows reach the far folder's .partial as they are committed, from a receiver that runs below
// the server's priority; a receiver that ends is started
// again; a slot the server gave up is made again; a far folder that has gone stops the stream
// and, after a while, its slot; the card says which of the two protects the shop.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "common/fake_shell.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/far_ledger.hpp"
#include "core/program/app.hpp"
#include "core/program/status.hpp"
#include "core/program/status_board.hpp"
#include "core/protection/archive_folder.hpp"
#include "core/protection/base_backup.hpp"
#include "core/protection/stream_follow.hpp"
#include "core/server/server_config.hpp"
#include "core/server/service.hpp"
#include "core/server/windows_integration.hpp"
#include "helpers/far_folder.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

class StreamIntegration : public InstalledTest {
  protected:
    fs::path far = env.root() / "far share";
    fs::path far_wal = env.root() / "far share" / "wal";

    void serve() override {
        ASSERT_NO_FATAL_FAILURE(stop_server());
        auto folder = prepare_archive_folder(system_tools(), data);
        ASSERT_TRUE(folder) << folder.error();
        serve_as_service();
    }
    void adjust_settings(Settings& s) override {
        s.pos_password = kPosPassword;
        install_far_folder(s, far);
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(InstalledTest::SetUp());
        app->wal_stream.set_retry(200ms, 1s);
        // Nothing counts as protected before a base backup, as the install takes at once.
        auto made = run_base_backup(app->backup_needs().base_backup());
        ASSERT_TRUE(made) << made.error();
    }

    void TearDown() override {
        if (app) {
            app->wal_stream.stop();
        }
        InstalledTest::TearDown();
    }

    std::string sql(const std::string& statement) { return super(statement); }

    // One status pass of the program: the snapshot, then the far copy of the archive and the
    // stream's work after it.
    ServerStatus pass() {
        ServerStatus status = status_snapshot(*app);
        auto settings = app->copy_settings();
        app->protection.after_pass(app->tools, app->pgsql_dir, app->settings_path.parent_path(),
                                   *settings, status.running,
                                   status.clients ? app->client_count.archiver() : std::nullopt);
        app->protection.wait_for_copy();
        app->wal_stream.pass(app->tools, app->pgsql_dir, *settings, status.running,
                             status.clients ? app->client_count.stream() : std::nullopt);
        return status;
    }

    // Passes every 200 ms until `done` holds after one.
    bool passes_until(const std::function<bool(const ServerStatus&)>& done,
                      std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (done(pass())) {
                return true;
            }
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(200ms);
        }
    }

    bool slot_active() { return sql("SELECT active FROM pg_replication_slots") == "t"; }

    // The process id of this test's pg_receivewal: the one streaming into its far folder.
    std::optional<pid_t> receiver_pid() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            std::string name = path_text(entry.path().filename());
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            std::string cmdline((std::istreambuf_iterator<char>(in)), {});
            if (cmdline.find("pg_receivewal") != std::string::npos &&
                cmdline.find(std::string("-D") + '\0' + path_text(far_wal) + '\0') !=
                    std::string::npos) {
                return static_cast<pid_t>(std::stol(name));
            }
        }
        return std::nullopt;
    }

    // The records of the far folder's unfinished segment, read by pg_waldump from a copy
    // under the segment's own name (it reads segments by their names).
    std::string streamed_records() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(far_wal, ec)) {
            auto name = wal_name(path_text(entry.path().filename()));
            if (!name || name->kind != WalFileKind::Partial) {
                continue;
            }
            fs::path copy_dir = env.root() / "waldump";
            fs::create_directories(copy_dir);
            fs::path copy = copy_dir / wal_segment_name(name->timeline, name->segment);
            fs::copy_file(entry.path(), copy, fs::copy_options::overwrite_existing, ec);
            auto dump = run_tool(path_text(pg_tool_path(env.pgsql_dir(), "pg_waldump.exe")),
                                 {path_text(copy)});
            // It ends at the zeros after the last record, and says so: the records count.
            return dump ? dump->out : "";
        }
        return "";
    }
};

// Whether a heap insert lies at a position in [from, to) among pg_waldump's records.
bool insert_between(const std::string& records, std::uint64_t from, std::uint64_t to) {
    std::size_t start = 0;
    while (start < records.size()) {
        auto end = records.find('\n', start);
        std::string line = records.substr(start, end - start);
        start = end == std::string::npos ? records.size() : end + 1;
        if (line.find("rmgr: Heap") == std::string::npos ||
            line.find("INSERT") == std::string::npos) {
            continue;
        }
        auto at = line.find("lsn: ");
        if (at == std::string::npos) {
            continue;
        }
        auto comma = line.find(',', at);
        auto lsn = parse_lsn(line.substr(at + 5, comma - at - 5));
        if (lsn && *lsn >= from && *lsn < to) {
            return true;
        }
    }
    return false;
}

} // namespace

// Someone who may write the share plants a segment far beyond where the server's WAL stands,
// with a late file time: pg_receivewal would start after it and be refused at every start.
TEST_F(StreamIntegration, APlantedFutureSegmentNeitherStopsTheStreamNorMovesProtectedUpTo) {
    app->wal_stream.set_ledger_file(far_ledger_path(app->settings_path.parent_path()));
    fs::create_directories(far_wal);
    const std::string planted = "0000000100000000000000F0";
    write_text(far_wal / planted, std::string(kWalSegmentSize, 'x'));
    const auto late = std::chrono::system_clock::now() + std::chrono::hours(24 * 300);
    fs::last_write_time(far_wal / planted, std::chrono::file_clock::from_sys(late));

    ASSERT_TRUE(passes_until([&](const ServerStatus&) { return slot_active(); }, 30s))
        << "the receiver never streamed";
    EXPECT_FALSE(fs::exists(far_wal / planted));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(far_wal)) {
        if (path_text(entry.path().filename()).rfind("untrusted-", 0) == 0) {
            aside.push_back(entry.path() / planted);
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::file_size(aside[0]), kWalSegmentSize); // moved, never deleted

    // Rows reach the far folder, and "Protected up to" is the server's moment, not the file's.
    sql("CREATE TABLE planted_check (id int)");
    sql("SELECT pg_switch_wal()");
    ServerStatus status;
    ASSERT_TRUE(passes_until(
        [&](const ServerStatus& s) {
            status = s;
            return s.protected_until.has_value();
        },
        30s));
    const auto until =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(*status.protected_until));
    EXPECT_LE(until, std::chrono::system_clock::now() + 1min);
}

TEST_F(StreamIntegration, ATillsRowsReachTheFarFolderAsTheyAreCommitted) {
    ASSERT_TRUE(passes_until([&](const ServerStatus&) { return slot_active(); }, 30s));
    EXPECT_TRUE(app->wal_stream.receiving());
    // The receiver as the system sees it: niceness 10 and the lowest best-effort I/O level,
    // while the server (started with this test's priority) keeps the normal one.
    auto pid = receiver_pid();
    ASSERT_TRUE(pid);
    const int own = getpriority(PRIO_PROCESS, 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(*pid)), std::max(own, 10));
    EXPECT_EQ(syscall(SYS_ioprio_get, 1, *pid), (2 << 13) | 7); // who: a process
    auto server = sql("SELECT pid FROM pg_stat_activity WHERE backend_type = 'walsender'");
    ASSERT_FALSE(server.empty());
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(std::stol(server))), own);

    auto till = [&](const std::string& statement) {
        auto r = env.psql(port, "tarvik_pos", kPosPassword, "pos", statement);
        EXPECT_TRUE(r && r->ok) << (r ? tool_failure_text(*r) : r.error());
    };
    till("CREATE TABLE sales (id serial, item text)");
    auto from = parse_lsn(sql("SELECT pg_current_wal_lsn()"));
    till("INSERT INTO sales (item) VALUES ('streamed sale')");
    auto to = parse_lsn(sql("SELECT pg_current_wal_lsn()"));
    ASSERT_TRUE(from && to);
    // No segment switch: the rows are in the stream's .partial, not in any archived file.
    auto waited_from = std::chrono::steady_clock::now();
    bool streamed = false;
    while (!streamed && std::chrono::steady_clock::now() - waited_from < 20s) {
        streamed = insert_between(streamed_records(), *from, *to);
        if (!streamed) {
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_TRUE(streamed) << streamed_records();
    std::cout << "the insert was in the far .partial after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - waited_from)
                     .count()
              << " ms\n";

    // The card: the stream's moment, said as the stream's, and in the status JSON.
    ServerStatus status;
    ASSERT_TRUE(passes_until(
        [&](const ServerStatus& s) {
            status = s;
            return s.protection_streamed;
        },
        20s))
        << status.protection;
    EXPECT_EQ(status.protection.rfind("Protected ", 0), 0u) << status.protection;
    EXPECT_NE(status.protection.find("(streamed to the backup folder)"), std::string::npos);
    ASSERT_TRUE(status.protected_until);
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    EXPECT_LE(*status.protected_until, now_ms); // never later than now
    EXPECT_FALSE(status.stream_note);
    auto json = status_json(status).dump();
    EXPECT_NE(json.find("\"protection_streamed\":true"), std::string::npos) << json;
    // Never synchronous: no commit waits for the far folder.
    EXPECT_EQ(sql("SHOW synchronous_standby_names"), "");
}

// Between passes, as the program does while the stream runs: readings every half second on
// the kept session move the page's moment past a till's commit with no pass at all, and the
// moment shown is one the far folder already holds.
TEST_F(StreamIntegration, BetweenPassesThePagesMomentFollowsATillsCommit) {
    ServerStatus status;
    ASSERT_TRUE(passes_until(
        [&](const ServerStatus& s) {
            status = s;
            return s.protection_streamed;
        },
        30s))
        << status.protection;
    FakeShell shell;
    StatusBoard board;
    board.show_pass(shell, status);
    auto till = [&](const std::string& statement) {
        auto r = env.psql(port, "tarvik_pos", kPosPassword, "pos", statement);
        EXPECT_TRUE(r && r->ok) << (r ? tool_failure_text(*r) : r.error());
    };
    till("CREATE TABLE followed_sales (id serial, item text)");
    auto from = parse_lsn(sql("SELECT pg_current_wal_lsn()"));
    till("INSERT INTO followed_sales (item) VALUES ('followed sale')");
    const auto committed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    auto to = parse_lsn(sql("SELECT pg_current_wal_lsn()"));
    ASSERT_TRUE(from && to);

    const auto settings = app->copy_settings();
    const auto waited_from = std::chrono::steady_clock::now();
    std::optional<std::int64_t> shown;
    int followed = 0;
    while (std::chrono::steady_clock::now() - waited_from < 10s) {
        std::this_thread::sleep_for(kStreamFollowEvery);
        if (auto f = follow_stream_once(app->client_count, app->wal_stream, app->protection,
                                        app->pgsql_dir, *settings)) {
            followed += board.show_follow(shell, *f) ? 1 : 0;
        }
        shown = board.shown()->protected_until;
        if (shown && *shown >= committed) {
            break;
        }
    }
    ASSERT_TRUE(shown && *shown >= committed)
        << "shown " << shown.value_or(-1) << ", committed " << committed;
    std::cout << "the page's moment passed the commit after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - waited_from)
                     .count()
              << " ms (" << followed << " readings shown)\n";
    // Never later than true: the insert is in the far folder already.
    EXPECT_TRUE(insert_between(streamed_records(), *from, *to)) << streamed_records();
    EXPECT_NE(shell.events.back().second.find("\"protected_until_ms\":" + std::to_string(*shown)),
              std::string::npos)
        << shell.events.back().second;
    EXPECT_NE(board.shown()->protection.find("(streamed to the backup folder)"), std::string::npos);
}

// The tills' role may give itself a search_path and make views and functions in "public"
// named as the catalog's: the kept session still reads the server's own archiver, slot and
// connections, so the card and the stream's care go on as before.
TEST_F(StreamIntegration, ATillsSearchPathAndLookalikeViewsChangeNothingTheCardSays) {
    ASSERT_TRUE(passes_until([&](const ServerStatus&) { return slot_active(); }, 30s));
    // Archiving made to fail: the server may no longer write its archive folder.
    const fs::path archive = local_archive_folder(data);
    ASSERT_EQ(::chmod(archive.c_str(), 0550), 0);
    sql("CREATE TABLE filler (x text); INSERT INTO filler VALUES ('x'); SELECT pg_switch_wal()");
    auto end = std::chrono::steady_clock::now() + 30s;
    while (sql("SELECT failed_count > 0 FROM pg_stat_archiver") != "t" &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(sql("SELECT failed_count > 0 FROM pg_stat_archiver"), "t");

    auto till = [&](const std::string& statement) {
        auto r = env.psql(port, "tarvik_pos", kPosPassword, "pos", statement);
        EXPECT_TRUE(r && r->ok) << (r ? tool_failure_text(*r) : r.error());
        return r ? trim(r->out) : "";
    };
    till("ALTER ROLE tarvik_pos SET search_path = public, pg_catalog");
    till("CREATE VIEW public.pg_stat_archiver AS SELECT 999::bigint AS archived_count, "
         "'000000010000000000000099'::text AS last_archived_wal, now() AS last_archived_time, "
         "0::bigint AS failed_count, NULL::text AS last_failed_wal, "
         "NULL::timestamptz AS last_failed_time");
    till("CREATE VIEW public.pg_replication_slots AS SELECT 'tarvik_far'::name AS slot_name, "
         "false AS active, '0/0'::pg_lsn AS restart_lsn, 'lost'::text AS wal_status");
    till("CREATE FUNCTION public.pg_current_wal_lsn() RETURNS pg_lsn LANGUAGE sql "
         "AS $$SELECT 'FF/0'::pg_lsn$$");
    // An operator too: "<>" on integers that holds always counts the session itself.
    till("CREATE FUNCTION public.lying_ne(integer, integer) RETURNS boolean LANGUAGE sql "
         "AS 'SELECT true'");
    till("CREATE OPERATOR public.<> (LEFTARG = integer, RIGHTARG = integer, "
         "FUNCTION = public.lying_ne)");
    // A new session of the role sees the lookalikes.
    ASSERT_EQ(till("SELECT failed_count, wal_status FROM pg_stat_archiver, pg_replication_slots"),
              "0|lost");

    app->client_count.close(); // the next pass signs in again, with the role's settings
    const int starts = app->wal_stream.starts();
    ServerStatus status;
    for (int i = 0; i < 3; ++i) {
        status = pass();
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(status.clients, 0u);
    EXPECT_EQ(status.protection_problems.size(), 1u) << status.protection;
    for (const auto& problem : status.protection_problems) {
        EXPECT_EQ(problem.rfind("Archiving fails", 0), 0u) << problem;
    }
    auto archiver = app->client_count.archiver();
    ASSERT_TRUE(archiver);
    EXPECT_TRUE(archiver->failing());
    EXPECT_GT(archiver->failed_count, 0u);
    EXPECT_NE(archiver->archived_count, 999u);
    auto stream = app->client_count.stream();
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->slot_exists);
    EXPECT_TRUE(stream->active);
    EXPECT_FALSE(stream->lost()) << stream->wal_status;
    auto now = parse_lsn(sql("SELECT pg_current_wal_lsn()"));
    ASSERT_TRUE(stream->current && now);
    EXPECT_LE(*stream->current, *now);
    EXPECT_EQ(app->wal_stream.starts(), starts); // the slot was neither dropped nor made again
    EXPECT_TRUE(slot_active());
    ASSERT_EQ(::chmod(archive.c_str(), 0750), 0);
}

TEST_F(StreamIntegration, AnEndedReceiverIsStartedAgainAndALostSlotIsMadeAgain) {
    ASSERT_TRUE(passes_until([&](const ServerStatus&) { return slot_active(); }, 30s));
    int starts = app->wal_stream.starts();

    // The receiver killed: it is started again.
    auto pid = receiver_pid();
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
    ASSERT_TRUE(passes_until(
        [&](const ServerStatus&) {
            return app->wal_stream.starts() > starts && slot_active() && receiver_pid() != pid;
        },
        30s));
    starts = app->wal_stream.starts();

    // Its connection ended (a server hiccup, a network blip): it is started again.
    sql("SELECT pg_terminate_backend(active_pid) FROM pg_replication_slots");
    ASSERT_TRUE(passes_until(
        [&](const ServerStatus&) { return app->wal_stream.starts() > starts && slot_active(); },
        30s));
    ServerStatus after = pass();
    EXPECT_FALSE(after.stream_note) << *after.stream_note;

    // The server gives the slot's WAL up (the stream away too long for its bound): the slot
    // is dropped and made again, and streamed from.
    app->wal_stream.set_retry(1h, 1h);
    sql("SELECT pg_terminate_backend(active_pid) FROM pg_replication_slots");
    ASSERT_TRUE(passes_until([&](const ServerStatus&) { return !slot_active(); }, 30s));
    sql("ALTER SYSTEM SET max_slot_wal_keep_size = '1MB'");
    sql("SELECT pg_reload_conf()");
    for (int i = 0; i < 4; ++i) {
        sql("CREATE TABLE IF NOT EXISTS filler (x text); INSERT INTO filler SELECT "
            "repeat('x', 1000) FROM generate_series(1, 3000); SELECT pg_switch_wal()");
    }
    ASSERT_TRUE(passes_until(
        [&](const ServerStatus&) {
            sql("CHECKPOINT");
            return sql("SELECT wal_status FROM pg_replication_slots") == "lost";
        },
        60s));
    sql("ALTER SYSTEM RESET max_slot_wal_keep_size");
    sql("SELECT pg_reload_conf()");
    app->wal_stream.set_retry(200ms, 1s);
    ASSERT_TRUE(passes_until(
        [&](const ServerStatus&) {
            return sql("SELECT wal_status FROM pg_replication_slots") != "lost" && slot_active();
        },
        60s))
        << sql("SELECT slot_name, active, wal_status FROM pg_replication_slots") << "\n"
        << pass().stream_note.value_or("");
}

TEST_F(StreamIntegration, AFarFolderGoneStopsTheStreamAndThenGivesUpTheSlot) {
    ASSERT_TRUE(passes_until([&](const ServerStatus&) { return slot_active(); }, 30s));

    fs::path away = env.root() / "far share (unplugged)";
    fs::rename(far, away);
    app->wal_stream.set_slot_give_up(1h);
    ServerStatus status;
    ASSERT_TRUE(passes_until(
        [&](const ServerStatus& s) {
            status = s;
            return !app->wal_stream.receiving() && !slot_active() && s.stream_note;
        },
        30s));
    EXPECT_FALSE(status.protection_streamed);
    EXPECT_NE(status.stream_note->find("Nothing streams to the backup folder"), std::string::npos)
        << *status.stream_note;
    EXPECT_NE(status.stream_note->find("Archiving still protects"), std::string::npos);
    EXPECT_TRUE(status.protection_problems.empty()); // not red: archiving still protects
    EXPECT_FALSE(fs::exists(far)) << "a vanished far folder is never made again";
    // The slot stays for a while (the folder may be back in a minute)...
    pass();
    EXPECT_EQ(sql("SELECT count(*) FROM pg_replication_slots"), "1");
    // ...and is given up after it, so the server keeps no WAL for nobody.
    app->wal_stream.set_slot_give_up(0ms);
    ASSERT_TRUE(passes_until(
        [&](const ServerStatus&) {
            return sql("SELECT count(*) FROM pg_replication_slots") == "0";
        },
        30s));

    // Back: the stream runs again, into the same folder.
    fs::rename(away, far);
    ASSERT_TRUE(passes_until([&](const ServerStatus&) { return slot_active(); }, 30s));
}
