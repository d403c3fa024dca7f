// The stream to the far folder: what the server's answer says of it, the moment a flush
// position stands for, and the supervisor's decisions over a scripted pg_receivewal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/common/pg_client_env.hpp"
#include "core/protection/protection_look.hpp"
#include "core/protection/stream_moments.hpp"
#include "core/protection/wal_stream.hpp"
#include "core/server/client_count_session.hpp"
#include "core/server/server_config.hpp"
#include "core/server/stream_reading.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

using Time = std::chrono::system_clock::time_point;
Time at(std::int64_t unix_ms) {
    return Time(std::chrono::milliseconds(unix_ms));
}

} // namespace

TEST(StreamReading, ReadsTheSlotAndThePositionAndNothingElse) {
    struct Case {
        const char* text;
        std::optional<StreamReading> want;
    };
    const Case cases[] = {
        {"t|0/3000148|reserved|0/30001A0",
         StreamReading{true, true, 0x3000148, "reserved", 0x30001A0, {}}},
        {"f|1/A|lost|1/B", StreamReading{true, false, 0x10000000A, "lost", 0x10000000B, {}}},
        // A slot made but never streamed from has no position yet.
        {"f||reserved|0/3", StreamReading{true, false, std::nullopt, "reserved", 3, {}}},
        {"|||0/5", StreamReading{false, false, std::nullopt, "", 5, {}}},
        // A server that recovers (a restore to a moment) has no current position.
        {"|||", StreamReading{false, false, std::nullopt, "", std::nullopt, {}}},
        {"", std::nullopt},
        {"t|0/3|reserved", std::nullopt},
        {"t|0/3|reserved|0/4|x", std::nullopt},
        {"true|0/3|reserved|0/4", std::nullopt},
        {"t|3000148|reserved|0/4", std::nullopt},
        {"t|0/3|Reserved|0/4", std::nullopt},
        {"||reserved|0/4", std::nullopt}, // no slot, yet a state
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_stream_fields(c.text), c.want);
    }
    // After the count, the archiver's six fields and then the stream's four.
    auto both = ClientCountSession::parse_readings("5|000000010000000000000002|1700000000|0||-1|"
                                                   "t|0/3000148|streaming|0/30001A0");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->archiver.archived_count, 5u);
    EXPECT_EQ(both->stream.flushed, 0x3000148u);
    EXPECT_FALSE(ClientCountSession::parse_readings("5|000000010000000000000002|1700000000|0||-1"));
}

TEST(StreamMoments, AFlushPositionStandsForTheNewestMomentItHoldsWholly) {
    StreamMoments m;
    EXPECT_EQ(m.reached(100), std::nullopt); // nothing read yet
    m.note(at(10'000), 1000);
    m.note(at(15'000), 2000);
    m.note(at(20'000), 2000); // a quiet pass
    m.note(at(25'000), 6000);
    struct Case {
        std::uint64_t flushed;
        std::optional<Time> want;
    };
    const Case cases[] = {
        {6000, at(25'000)}, // all the server had written at the last reading
        {9000, at(25'000)}, // never later than the last reading
        // Between two readings: the earlier one (what came after it may be one burst).
        {5000, at(20'000)},
        {2000, at(20'000)}, // the newest reading it reaches, not the first
        {1500, at(10'000)},
        {1000, at(10'000)},
        {999, std::nullopt}, // before every reading kept: the archive says more
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flushed);
        EXPECT_EQ(m.reached(c.flushed), c.want);
    }
    // A position that went back (a new cluster after a restore) starts afresh, and so does a
    // clock set back.
    m.note(at(30'000), 10);
    EXPECT_EQ(m.reached(2000), at(30'000));
    EXPECT_EQ(m.reached(5), std::nullopt);
    m.note(at(1'000), 20);
    EXPECT_EQ(m.reached(15), std::nullopt);
    // Readings older than the window go.
    StreamMoments w;
    w.note(at(0), 100);
    w.note(at(0) + kStreamMomentWindow + 1s, 200);
    EXPECT_EQ(w.reached(150), std::nullopt);
}

// Readings every half second, as while the stream runs, over writes that come in bursts and
// pauses, the receiver's flush a little behind; the card read each second. Whatever it shows
// must be held whole by the flush position it came from, and under a second old at the
// 95th percentile.
TEST(StreamMoments, HalfSecondReadingsKeepTheMomentTrueAndUnderASecondOld) {
    // Commits: each a time (ms) and the WAL position after it.
    std::vector<std::pair<std::int64_t, std::uint64_t>> commits;
    std::uint64_t lsn = 1'000'000;
    for (std::int64_t t = 0; t < 120'000; t += 7) {
        const std::int64_t in_cycle = t % 10'000;
        if (in_cycle >= 6'000 && in_cycle < 8'000) {
            continue; // two quiet seconds in every ten
        }
        // A burst of big commits in the first tenth of each second, small ones after.
        lsn += t % 1'000 < 100 ? 8'000 : 150;
        commits.emplace_back(t, lsn);
    }
    auto written_by = [&](std::int64_t t) { // the WAL position once every commit up to t is in
        std::uint64_t at_t = 1'000'000;
        for (const auto& [when, after] : commits) {
            if (when > t) {
                break;
            }
            at_t = after;
        }
        return at_t;
    };
    constexpr std::int64_t kFlushBehind = 40; // the receiver's flush, ms after the server's write
    StreamMoments m;
    std::optional<std::int64_t> shown; // what the card shows: the newest moment found so far
    std::vector<double> lags;
    std::int64_t next_reading = 0;
    for (std::int64_t now = 0; now <= 120'000; now += 10) {
        if (now == next_reading) {
            next_reading += 500;
            const auto flushed = written_by(now - kFlushBehind);
            m.note(at(now), written_by(now));
            if (auto reached = m.reached(flushed)) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    reached->time_since_epoch())
                                    .count();
                // Never later than true: every commit up to the moment is flushed.
                ASSERT_LE(written_by(ms), flushed) << "at " << now;
                shown = std::max(shown.value_or(ms), ms);
            }
        }
        if (now % 1'000 == 300 && now > 1'000) { // a person reading the card each second
            ASSERT_TRUE(shown);
            lags.push_back(static_cast<double>(now - *shown) / 1000.0);
        }
    }
    std::sort(lags.begin(), lags.end());
    const double p95 = lags[static_cast<std::size_t>(lags.size() * 95 / 100)];
    EXPECT_LE(p95, 1.0);
    EXPECT_LE(lags.back(), 1.0); // at most the two readings' spacing behind
}

TEST(ProtectedMoment, TheStreamSpeaksOnlyWhenItReachesFurther) {
    ProtectionInputs in;
    in.local_newest = at(60'000);
    in.far_newest = at(0);
    // No moment at all without a base backup; the stream's neither.
    in.streamed_up_to = at(90'000);
    EXPECT_EQ(protected_moment(in).up_to, std::nullopt);
    in.streamed_up_to.reset();
    in.local_base_end = at(0);
    in.now = at(0) + std::chrono::days(2);
    EXPECT_EQ(protected_moment(in).up_to, at(60'000));
    EXPECT_FALSE(protected_moment(in).streamed);
    in.streamed_up_to = at(90'000);
    EXPECT_EQ(protected_moment(in).up_to, at(90'000));
    EXPECT_TRUE(protected_moment(in).streamed);
    auto look = look_at_protection(
        in, [](Time t) { return std::string(t == at(90'000) ? "14:32" : "09:00"); });
    EXPECT_EQ(look.line, "Protected up to 14:32 (streamed to the backup folder)");
    in.streamed_up_to = at(30'000); // a stream behind the archive: the archive's moment
    EXPECT_EQ(protected_moment(in).up_to, at(60'000));
    EXPECT_FALSE(protected_moment(in).streamed);
    in.archiving = Archiving::Paused;
    EXPECT_EQ(protected_moment(in).up_to, std::nullopt);
}

TEST(WalStream, RetriesBackOffFromFiveSecondsToFiveMinutes) {
    std::vector<long> waits;
    std::chrono::milliseconds wait = kStreamFirstRetry;
    for (int i = 0; i < 9; ++i) {
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        wait = next_stream_retry(wait, kStreamFirstRetry, kStreamLongestRetry);
    }
    EXPECT_EQ(waits, (std::vector<long>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
}

TEST(WalStream, SaysWhyTheReceiverEndedInItsOwnWords) {
    EXPECT_EQ(receiver_end_words("pg_receivewal: error: could not send replication command "
                                 "\"START_REPLICATION\": ERROR:  requested WAL segment "
                                 "00000001000000000000000A has already been removed\n"
                                 "pg_receivewal: error: disconnected\n"),
              "could not send replication command \"START_REPLICATION\": ERROR:  requested WAL "
              "segment 00000001000000000000000A has already been removed");
    EXPECT_EQ(receiver_end_words("pg_receivewal: error: disconnected\n"), "disconnected");
    EXPECT_EQ(receiver_end_words("\npg_receivewal: disconnected\n\n"),
              "pg_receivewal: disconnected");
    EXPECT_EQ(receiver_end_words(""), "");
}

namespace {

// A pg_receivewal that runs until the test ends it, saying `last_words` then.
class FakeReceiver : public platform::ChildSession {
  public:
    explicit FakeReceiver(std::shared_ptr<std::atomic<int>> end) : end_(std::move(end)) {}
    Status write(const std::string&, platform::Deadline) override { return {}; }
    Result<platform::SessionRead> read(platform::Deadline deadline) override {
        if (said_) {
            return platform::SessionRead{platform::SessionRead::Kind::Ended, {}};
        }
        while (std::chrono::steady_clock::now() < deadline) {
            if (end_->load() > 0 || killed_) {
                said_ = true;
                std::string words =
                    end_->load() == 2
                        ? "pg_receivewal: error: unexpected termination of replication stream: "
                          "ERROR:  requested WAL segment 00000001000000000000000A has already "
                          "been removed\npg_receivewal: error: disconnected\n"
                        : "pg_receivewal: error: unexpected termination of replication "
                          "stream: FATAL:  terminating connection\n";
                return platform::SessionRead{platform::SessionRead::Kind::Data,
                                             killed_ ? "" : words};
            }
            std::this_thread::sleep_for(5ms);
        }
        return platform::SessionRead{platform::SessionRead::Kind::TimedOut, {}};
    }
    void kill() override { killed_ = true; }

  private:
    std::shared_ptr<std::atomic<int>> end_;
    bool said_ = false;
    bool killed_ = false;
};

class ReceiverTools : public ScriptedTools {
  public:
    std::shared_ptr<std::atomic<int>> end = std::make_shared<std::atomic<int>>(0);
    Result<std::unique_ptr<platform::ChildSession>>
    start(const std::string& program, const std::vector<std::string>& args, const EnvAdditions& env,
          platform::ProcessPriority priority) override {
        {
            std::lock_guard lock(mutex);
            started.push_back({program, args, env, {}});
            priorities.push_back(priority);
        }
        end->store(0);
        return std::unique_ptr<platform::ChildSession>(std::make_unique<FakeReceiver>(end));
    }
    std::size_t start_count() {
        std::lock_guard lock(mutex);
        return started.size();
    }
    std::mutex mutex;
    std::vector<ToolCall> started;
    std::vector<platform::ProcessPriority> priorities;
};

bool soon(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class WalStreamSupervisor : public ::testing::Test {
  protected:
    TempDir dir;
    ReceiverTools tools;
    WalStream stream;
    Settings settings;
    fs::path pgsql = dir / "pgsql";

    void SetUp() override {
        fs::path data = dir / "pos-db";
        fs::create_directories(data);
        fs::create_directories(dir / "far");
        ASSERT_TRUE(write_postgresql_conf(data, 7433, Archiving::On));
        settings.port = 7433;
        settings.data_dir = path_text(data);
        settings.superuser_password = "super secret";
        settings.backup_dir = path_text(dir / "far");
        tools.on("pg_receivewal.exe", output(""));
        tools.on("psql.exe", output(""));
        stream.set_retry(20ms, 80ms);
    }

    StreamReading slot(bool active, std::string status = "reserved") {
        return StreamReading{true, active, 0x3000000, std::move(status), 0x3000100, {}};
    }
    void pass(bool running, std::optional<StreamReading> reading = std::nullopt) {
        stream.pass(tools, pgsql, settings, running, reading);
    }
    std::size_t slot_runs(const std::string& verb) {
        std::size_t n = 0;
        for (const auto& call : tools.calls()) {
            if (!call.args.empty() && call.args.back() == verb) {
                ++n;
            }
        }
        return n;
    }
};

} // namespace

TEST_F(WalStreamSupervisor, StreamsWhileTheServerRunsAndStopsWithIt) {
    pass(true);
    ASSERT_TRUE(soon([&] { return tools.start_count() == 1; }));
    // The slot first, made only if missing, as the superuser over TCP with the password in
    // the environment; then the stream into the far folder's wal.
    auto calls = tools.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].args, slot_args(7433, true));
    EXPECT_EQ(calls[0].args.back(), "--if-not-exists");
    const fs::path far_wal = dir / "far" / "wal";
    EXPECT_EQ(tools.started[0].program, path_text(pgsql / "bin" / "pg_receivewal.exe"));
    EXPECT_EQ(tools.started[0].args,
              (std::vector<std::string>{"-h", "127.0.0.1", "-p", "7433", "-U", "postgres", "-w",
                                        "-D", path_text(far_wal), "--slot=tarvik_far",
                                        "--synchronous", "--status-interval=1", "--no-loop"}));
    EXPECT_EQ(tools.started[0].env, pg_client_env("super secret"));
    // Below the tills' server, which must never wait for it.
    EXPECT_EQ(tools.priorities[0], platform::ProcessPriority::Background);
    EXPECT_TRUE(fs::is_directory(far_wal));
    EXPECT_TRUE(stream.receiving());
    auto look = stream.look(settings, true, slot(true));
    EXPECT_TRUE(look.streaming);
    EXPECT_FALSE(look.note);

    pass(false); // the server stopped
    ASSERT_TRUE(soon([&] { return !stream.receiving(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tools.start_count(), 1u);
}

TEST_F(WalStreamSupervisor, AnEndedReceiverIsStartedAgainAndItsReasonShown) {
    pass(true);
    ASSERT_TRUE(soon([&] { return tools.start_count() == 1; }));
    tools.end->store(1);
    ASSERT_TRUE(soon([&] { return tools.start_count() >= 2; }));
    // Between the two, the card said why, not in red.
    tools.end->store(1);
    ASSERT_TRUE(soon([&] {
        auto look = stream.look(settings, true, slot(false));
        return look.note && look.note->find("unexpected termination") != std::string::npos;
    }));
    auto note = *stream.look(settings, true, slot(false)).note;
    EXPECT_NE(note.find("Archiving still protects the shop"), std::string::npos) << note;
    ASSERT_TRUE(soon([&] { return tools.start_count() >= 3; }));
    // Once it streams again, the reason is gone.
    ASSERT_TRUE(soon([&] { return stream.receiving(); }));
    EXPECT_FALSE(stream.look(settings, true, slot(true)).note);
}

TEST_F(WalStreamSupervisor, ASlotTheServerShowsIsNotAskedForAgain) {
    pass(true, slot(false)); // there, and no receiver on it
    ASSERT_TRUE(soon([&] { return tools.start_count() == 1; }));
    EXPECT_EQ(slot_runs("--if-not-exists"), 0u);
}

TEST_F(WalStreamSupervisor, APortChangeRestartsItAtOnceOnTheNewPort) {
    stream.set_retry(1h, 1h);
    pass(true);
    ASSERT_TRUE(soon([&] { return tools.start_count() == 1; }));
    settings.port = 7500;
    pass(true);
    ASSERT_TRUE(soon([&] { return tools.start_count() == 2; }));
    EXPECT_EQ(tools.started[1].args[3], "7500");
}

TEST_F(WalStreamSupervisor, ALostSlotIsDroppedAndMadeAgain) {
    stream.set_retry(1h, 1h);
    pass(true);
    ASSERT_TRUE(soon([&] { return tools.start_count() == 1; }));
    pass(true, slot(false, "lost"));
    ASSERT_TRUE(soon([&] { return tools.start_count() == 2; }));
    EXPECT_EQ(slot_runs("--drop-slot"), 1u);
    EXPECT_EQ(slot_runs("--if-not-exists"), 2u);
}

TEST_F(WalStreamSupervisor, AGoneFarFolderStopsTheStreamAndLaterItsSlot) {
    stream.set_slot_give_up(1h);
    pass(true);
    ASSERT_TRUE(soon([&] { return tools.start_count() == 1; }));
    fs::remove_all(dir / "far");
    pass(true, slot(true));
    ASSERT_TRUE(soon([&] { return !stream.receiving(); }));
    auto look = stream.look(settings, true, slot(false));
    EXPECT_FALSE(look.streaming);
    ASSERT_TRUE(look.note);
    EXPECT_NE(look.note->find("Nothing streams to the backup folder now"), std::string::npos)
        << *look.note;
    pass(true, slot(false));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(slot_runs("--drop-slot"), 0u); // it may be back in a minute
    stream.set_slot_give_up(0ms);
    pass(true, slot(false));
    ASSERT_TRUE(soon([&] { return slot_runs("--drop-slot") == 1; }));
    EXPECT_EQ(tools.start_count(), 1u);
    EXPECT_FALSE(fs::exists(dir / "far")); // never made again here
}

TEST_F(WalStreamSupervisor, PausedProtectionDropsTheSlotAtOnce) {
    ASSERT_TRUE(write_postgresql_conf(path_from_text(settings.data_dir), 7433, Archiving::Paused));
    pass(true, slot(false));
    ASSERT_TRUE(soon([&] { return slot_runs("--drop-slot") == 1; }));
    EXPECT_EQ(tools.start_count(), 0u);
    // No note: the card already says in red that protection is off.
    EXPECT_FALSE(stream.look(settings, true, slot(false)).note);
}

TEST_F(WalStreamSupervisor, ASlotHeldByAReceiverNotOursIsFreedFirst) {
    stream.set_retry(1h, 1h);
    pass(true, slot(true)); // active, while no receiver of ours runs
    ASSERT_TRUE(soon([&] { return tools.count("psql.exe") == 1; }));
    EXPECT_NE(tools.calls()[0].args.back().find("pg_terminate_backend(active_pid)"),
              std::string::npos);
}

TEST_F(WalStreamSupervisor, AFarFolderBehindWhatTheServerKeepsHasTheServerEndItsSegment) {
    pass(true);
    ASSERT_TRUE(soon([&] { return tools.start_count() == 1; }));
    tools.end->store(2); // the far folder's newest segment is older than the server keeps
    ASSERT_TRUE(soon([&] { return tools.count("psql.exe") == 1; }));
    auto calls = tools.calls();
    EXPECT_EQ(calls.back().args.back(), "SELECT pg_switch_wal()");
    ASSERT_TRUE(soon([&] { return tools.start_count() >= 2; })); // and it is tried again
    EXPECT_EQ(tools.count("psql.exe"), 1u);
}
