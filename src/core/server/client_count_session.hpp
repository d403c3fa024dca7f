// The client count through one psql session that stays connected: each status pass sends it
// the counting statement and reads the answer, instead of starting psql, connecting and
// signing in every five seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/tool_runner.hpp"
#include "core/server/archiver_reading.hpp"
#include "core/server/checksum_reading.hpp"
#include "core/server/stream_reading.hpp"

namespace tarvik {

// How long one count may take, a new session's connection and sign-in included.
inline constexpr std::chrono::seconds kClientCountLimit{10};
// How long the stream's reading between passes waits for its answer.
inline constexpr std::chrono::milliseconds kStreamReadingLimit{1000};

class ClientCountSession {
  public:
    ClientCountSession();
    ClientCountSession(const ClientCountSession&) = delete;
    ClientCountSession& operator=(const ClientCountSession&) = delete;
    ~ClientCountSession();

    // Connections to "pos" other than the counting one, as count_clients gives them, with
    // the same log lines. The session is started on first use and started again when it has
    // ended (the server restarted, the session was ended) or the port or password changed; a
    // kept session that fails is replaced within the same call. Nothing when no count came
    // within the limit; a session that does not answer in time is ended. Safe from several
    // threads: the lock is held only to take or return the idle session, never while waiting
    // on psql (a second caller meanwhile gets a session of its own).
    std::optional<std::uint32_t> count(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                                       std::uint16_t port, std::string_view pos_password);

    // What asking the kept session alone gave (count_kept).
    struct KeptAnswer {
        enum class Kind {
            NoSession, // none kept for this port and password (or the old way is on)
            Answered,  // the session answered: the server it is connected to is up
            Ended,     // the session had ended (the server stopped or restarted); it is gone
            TimedOut,  // no answer within the limit: the session was ended, and this logged
        } kind;
        std::optional<std::uint32_t> count; // with Answered, when the answer was a number
    };

    // Asks the kept session only, never starting one: what a status pass uses to learn that
    // the server is still up without asking anything else. An ended session is dropped
    // without a log line; the caller decides what the server's state is.
    KeptAnswer count_kept(const std::filesystem::path& pgsql_dir, std::uint16_t port,
                          std::string_view pos_password);

    // What the server said of its archiver in the last answer, when that answer had it.
    std::optional<ArchiverReading> archiver() const;

    // What the server said of the far folder's stream (its slot and its WAL position) in
    // the last answer (a pass's or read_stream's), with the time it was asked.
    std::optional<StreamReading> stream() const;

    // The stream's columns alone, asked of the kept session between passes (one short
    // statement, prepared once): never starting a session, and nothing when none is kept or
    // a pass is using it. A pass that wants the session meanwhile waits for it (a few
    // milliseconds). An answer that is not there within kStreamReadingLimit gives nothing and
    // leaves the session to the pass; an ended session is dropped without a log line. What
    // it reads is also what stream() gives from then on.
    std::optional<StreamReading> read_stream(const std::filesystem::path& pgsql_dir,
                                             std::uint16_t port, std::string_view pos_password);

    // The server's version ("17.12") in the last answer, when that answer had it.
    std::optional<std::string> server_version() const;
    // What the server said of the data checksums of "pos" in the last pass's answer.
    std::optional<ChecksumReading> checksums() const;

    // The statement each pass sends: the client count, then pg_stat_archiver's row, then
    // the stream's slot and the server's WAL position, then the checksums of "pos", then the
    // server's version.
    static std::string statement();

    // The fields after the count: the archiver's and the stream's, both or neither, and
    // after them the checksums' (none when the answer ends before them).
    struct Readings {
        ArchiverReading archiver;
        StreamReading stream;
        std::optional<ChecksumReading> checksums;
    };
    static std::optional<Readings> parse_readings(std::string_view fields);

    // Ends the idle session, if any (the server is not running).
    void close();

    // Counts the old way instead: a new psql run per count (for the benchmark's comparison).
    void set_run_per_count(bool on) { run_per_count_ = on; }

    // How long a count may take (tests shorten it).
    void set_limit(std::chrono::milliseconds limit) { limit_ = limit; }

  private:
    struct Session;
    std::unique_ptr<Session> take_idle();
    void give_back(std::unique_ptr<Session> session);
    // The idle session for read_stream, marked lent; end_loan returns it (or not, when it
    // ended) and wakes a pass that waits.
    std::unique_ptr<Session> lend_idle();
    void end_loan(std::unique_ptr<Session> session);
    // The count from an answer to the statement sent at `asked_at`; the session goes back
    // for the next pass.
    std::optional<std::uint32_t> answered(std::unique_ptr<Session> session, std::string_view text,
                                          std::chrono::system_clock::time_point asked_at);
    // Ends a session that did not answer in time, and says so in the log.
    void timed_out(Session& session);
    static bool same_server(const Session& session, const std::filesystem::path& pgsql_dir,
                            std::uint16_t port, std::string_view pos_password);

    std::mutex mutex_; // guards idle_ and lent_ only
    std::condition_variable returned_;
    std::unique_ptr<Session> idle_;
    bool lent_ = false;                 // read_stream has the session
    mutable std::mutex archiver_mutex_; // guards archiver_, stream_ and server_version_ only
    std::optional<ArchiverReading> archiver_;
    std::optional<StreamReading> stream_;
    std::optional<std::string> server_version_;
    std::optional<ChecksumReading> checksums_;
    std::atomic<bool> run_per_count_{false};
    std::atomic<std::chrono::milliseconds> limit_{kClientCountLimit};
    std::atomic<std::uint64_t> sequence_{0};
};

} // namespace tarvik
