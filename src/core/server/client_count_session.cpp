#include "core/server/client_count_session.hpp"

#include "base/text.hpp"
#include "core/common/database_names.hpp"
#include "core/common/log.hpp"
#include "core/common/pg_client_env.hpp"
#include "core/server/service.hpp"

namespace tarvik {

struct ClientCountSession::Session {
    std::string program;
    std::uint16_t port = 0;
    std::string password;
    std::unique_ptr<platform::ChildSession> child;
    bool prepared = false;        // the counting statement is prepared in the session
    bool stream_prepared = false; // and the stream's reading
};

namespace {

using Clock = std::chrono::steady_clock;

// Temporary objects last, so even the session's own could not stand in for the catalog's.
constexpr std::string_view kCatalogSearchPath = "SET search_path = pg_catalog, pg_temp";

// What one exchange with the session gave.
struct Exchange {
    enum class Kind { Answered, Ended, TimedOut } kind;
    std::string text; // the answer, or everything the session said before it ended
};

// psql reading its statements from the channel: no start-up file, no messages besides
// results and errors, bare rows, and the end of the session at the first error.
std::vector<std::string> session_args(std::uint16_t port) {
    return local_login_args(port, kPosRole, kPosDatabase,
                            {"-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1"});
}

// A statement the session prepares once (the server plans it once per session, not at every
// pass) and then executes by name.
struct Prepared {
    const char* name;
    std::string text;
};

Prepared counting() {
    return {"tarvik_count", ClientCountSession::statement()};
}
Prepared stream_only() {
    return {"tarvik_stream", stream_columns_sql()};
}

// Sends the statement (prepared in the session's first exchange that asks it) followed by an
// echo of `marker`, and reads up to the marker's line. An answer left unread by an exchange
// that timed out comes before it; callers read the answer's last line only.
Exchange ask(platform::ChildSession& child, const Prepared& statement, bool prepared,
             const std::string& marker, Clock::time_point deadline) {
    std::string input;
    if (!prepared) {
        // The session signs in as the tills' role, which may give itself a search_path (ALTER
        // ROLE ... SET) that finds its own objects first: the catalog alone is searched before
        // a statement is prepared, and the statements name the catalog's objects besides. Once
        // per session, so a pass costs nothing more.
        input = std::string(kCatalogSearchPath) + ";\nPREPARE " + statement.name + " AS " +
                statement.text + ";\n";
    }
    input += std::string("EXECUTE ") + statement.name + ";\n\\echo " + marker + "\n";
    auto written = child.write(input, deadline);
    if (!written && written.error() == "timed out") {
        return {Exchange::Kind::TimedOut, {}};
    }
    // A failed write means the session has ended; what it said before is read below.
    std::string text;
    const std::string line = marker + "\n";
    for (;;) {
        // The marker counts only as a line of its own: the same text inside an earlier line
        // (a notice that quotes it, say) is passed over.
        for (auto pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) {
            if (pos == 0 || text[pos - 1] == '\n') {
                return {Exchange::Kind::Answered, text.substr(0, pos)};
            }
        }
        auto got = child.read(deadline);
        if (!got || got->kind == platform::SessionRead::Kind::Ended) {
            std::string said = repair_utf8(text);
            return {Exchange::Kind::Ended, got ? said : trim(said + "\n" + got.error())};
        }
        if (got->kind == platform::SessionRead::Kind::TimedOut) {
            return {Exchange::Kind::TimedOut, {}};
        }
        std::string bytes = std::move(got->bytes);
        std::erase(bytes, '\r');
        text += bytes;
    }
}

// The answer's last line: a warning psql printed when it connected may come before it.
std::string last_line(std::string_view answer) {
    std::string text = trim(answer);
    auto last = text.rfind('\n');
    return last == std::string::npos ? text : text.substr(last + 1);
}

} // namespace

ClientCountSession::ClientCountSession() = default;
ClientCountSession::~ClientCountSession() = default;

std::unique_ptr<ClientCountSession::Session> ClientCountSession::take_idle() {
    std::unique_lock lock(mutex_);
    // The stream's reading has the session for a few milliseconds: waited for, so the pass
    // starts no psql of its own for that. One held past its limit is left to it.
    returned_.wait_for(lock, kStreamReadingLimit + std::chrono::milliseconds(500),
                       [this] { return !lent_; });
    return std::move(idle_);
}

void ClientCountSession::give_back(std::unique_ptr<Session> session) {
    std::unique_lock lock(mutex_);
    if (!idle_) {
        idle_ = std::move(session);
        return;
    }
    lock.unlock();
    // Another caller's session came back first; this one ends here, outside the lock.
}

std::unique_ptr<ClientCountSession::Session> ClientCountSession::lend_idle() {
    std::lock_guard lock(mutex_);
    if (lent_ || !idle_) {
        return nullptr;
    }
    lent_ = true;
    return std::move(idle_);
}

void ClientCountSession::end_loan(std::unique_ptr<Session> session) {
    std::unique_lock lock(mutex_);
    lent_ = false;
    if (session && !idle_) {
        idle_ = std::move(session);
    }
    lock.unlock();
    returned_.notify_all();
    // A session not taken back (it had ended, or one came back meanwhile) ends here.
}

void ClientCountSession::close() {
    auto session = take_idle();
}

std::optional<std::uint32_t> ClientCountSession::count(ToolRunner& tools,
                                                       const std::filesystem::path& pgsql_dir,
                                                       std::uint16_t port,
                                                       std::string_view pos_password) {
    if (run_per_count_) {
        return count_clients(tools, pgsql_dir, port, pos_password);
    }
    auto deadline = Clock::now() + limit_.load();
    std::string program = path_text(pg_tool_path(pgsql_dir, "psql.exe"));
    auto start = [&]() -> std::unique_ptr<Session> {
        auto limit_seconds = std::chrono::ceil<std::chrono::seconds>(limit_.load()).count();
        auto child = tools.start(program, session_args(port),
                                 {{"PGPASSWORD", std::string(pos_password)},
                                  {"PGCONNECT_TIMEOUT", std::to_string(limit_seconds)}});
        if (!child) {
            return nullptr; // psql could not be started: no count, nothing logged
        }
        return std::make_unique<Session>(
            Session{program, port, std::string(pos_password), std::move(*child)});
    };

    auto session = take_idle();
    if (session && !same_server(*session, pgsql_dir, port, pos_password)) {
        session.reset();
    }
    bool kept = session != nullptr;
    if (!session && !(session = start())) {
        return std::nullopt;
    }
    auto marker = "tarvik-count-" + std::to_string(++sequence_);
    auto asked_at = std::chrono::system_clock::now();
    Exchange got = ask(*session->child, counting(), session->prepared, marker, deadline);
    if (got.kind == Exchange::Kind::Ended && kept) {
        // The kept session had ended (the server restarted, its backend was ended): a new
        // one answers for this pass.
        session = start();
        if (!session) {
            return std::nullopt;
        }
        asked_at = std::chrono::system_clock::now();
        got = ask(*session->child, counting(), session->prepared, marker, deadline);
    }

    switch (got.kind) {
    case Exchange::Kind::Answered:
        return answered(std::move(session), got.text, asked_at);
    case Exchange::Kind::Ended:
        log_warn_while("client count", "client count failed: " +
                                           tool_failure_text(ToolOutput{"", got.text, false}));
        return std::nullopt;
    case Exchange::Kind::TimedOut:
        break;
    }
    timed_out(*session);
    return std::nullopt;
}

ClientCountSession::KeptAnswer
ClientCountSession::count_kept(const std::filesystem::path& pgsql_dir, std::uint16_t port,
                               std::string_view pos_password) {
    using Kind = KeptAnswer::Kind;
    if (run_per_count_) {
        return {Kind::NoSession, std::nullopt};
    }
    auto session = take_idle();
    if (!session || !same_server(*session, pgsql_dir, port, pos_password)) {
        return {Kind::NoSession, std::nullopt};
    }
    auto deadline = Clock::now() + limit_.load();
    auto asked_at = std::chrono::system_clock::now();
    Exchange got = ask(*session->child, counting(), session->prepared,
                       "tarvik-count-" + std::to_string(++sequence_), deadline);
    switch (got.kind) {
    case Exchange::Kind::Answered:
        return {Kind::Answered, answered(std::move(session), got.text, asked_at)};
    case Exchange::Kind::Ended:
        return {Kind::Ended, std::nullopt};
    case Exchange::Kind::TimedOut:
        break;
    }
    timed_out(*session);
    return {Kind::TimedOut, std::nullopt};
}

std::string ClientCountSession::statement() {
    return "SELECT * FROM (SELECT (" + client_count_statement() + "), " + archiver_columns_sql() +
           ") counted, (" + stream_columns_sql() + ") streamed, (" + checksum_columns_sql() +
           ") checked, pg_catalog.current_setting('server_version')";
}

std::optional<ArchiverReading> ClientCountSession::archiver() const {
    std::lock_guard lock(archiver_mutex_);
    return archiver_;
}

std::optional<ChecksumReading> ClientCountSession::checksums() const {
    std::lock_guard lock(archiver_mutex_);
    return checksums_;
}

std::optional<StreamReading> ClientCountSession::stream() const {
    std::lock_guard lock(archiver_mutex_);
    return stream_;
}

std::optional<std::string> ClientCountSession::server_version() const {
    std::lock_guard lock(archiver_mutex_);
    return server_version_;
}

std::optional<ClientCountSession::Readings>
ClientCountSession::parse_readings(std::string_view fields) {
    // Six archiver fields, then four of the stream's, then three of the checksums'.
    auto after = [fields](std::size_t from, int bars) -> std::optional<std::size_t> {
        std::size_t at = from;
        for (int i = 0; i < bars; ++i) {
            at = fields.find('|', at);
            if (at == std::string_view::npos) {
                return std::nullopt;
            }
            ++at;
        }
        return at;
    };
    auto stream_at = after(0, 6);
    if (!stream_at) {
        return std::nullopt;
    }
    auto archiver = parse_archiver_fields(fields.substr(0, *stream_at - 1));
    auto checksums_at = after(*stream_at, 4);
    auto stream = parse_stream_fields(
        fields.substr(*stream_at, checksums_at ? *checksums_at - 1 - *stream_at : fields.npos));
    if (!archiver || !stream) {
        return std::nullopt;
    }
    std::optional<ChecksumReading> checksums;
    if (checksums_at) {
        checksums = parse_checksum_fields(fields.substr(*checksums_at));
        if (!checksums) {
            return std::nullopt;
        }
    }
    return Readings{*archiver, *stream, checksums};
}

std::optional<StreamReading> ClientCountSession::read_stream(const std::filesystem::path& pgsql_dir,
                                                             std::uint16_t port,
                                                             std::string_view pos_password) {
    if (run_per_count_) {
        return std::nullopt;
    }
    auto session = lend_idle();
    if (!session) {
        return std::nullopt; // none kept, or a pass is using it: that pass reads the stream too
    }
    if (!same_server(*session, pgsql_dir, port, pos_password)) {
        end_loan(std::move(session));
        return std::nullopt;
    }
    const auto asked_at = std::chrono::system_clock::now();
    Exchange got =
        ask(*session->child, stream_only(), session->stream_prepared,
            "tarvik-stream-" + std::to_string(++sequence_), Clock::now() + kStreamReadingLimit);
    std::optional<StreamReading> reading;
    switch (got.kind) {
    case Exchange::Kind::Answered:
        session->stream_prepared = true;
        reading = parse_stream_fields(last_line(got.text));
        if (reading) {
            reading->read_at = asked_at;
            std::lock_guard lock(archiver_mutex_);
            // Only over a reading as old or older: a pass that answered meanwhile asked later.
            if (!stream_ || stream_->read_at <= asked_at) {
                stream_ = reading;
            }
        }
        break;
    case Exchange::Kind::Ended:
        session.reset(); // the next pass starts a new one and says what is wrong
        break;
    case Exchange::Kind::TimedOut:
        // Kept: the server is slow, not gone. The next exchange reads past this answer, and
        // the pass's own limit decides whether the session is ended. The statement was sent,
        // so it is not prepared again (the server would refuse that and end the session).
        session->stream_prepared = true;
        break;
    }
    end_loan(std::move(session));
    return reading;
}

std::optional<std::uint32_t>
ClientCountSession::answered(std::unique_ptr<Session> session, std::string_view text,
                             std::chrono::system_clock::time_point asked_at) {
    std::string line = last_line(text);
    auto bar = line.find('|');
    auto n = parse_client_count(line.substr(0, bar));
    {
        // The server's version is the last field, after the readings.
        std::string_view rest =
            bar == std::string::npos ? "" : std::string_view(line).substr(bar + 1);
        auto last = rest.rfind('|');
        std::string_view version = last == std::string_view::npos ? "" : rest.substr(last + 1);
        auto readings =
            last == std::string_view::npos ? std::nullopt : parse_readings(rest.substr(0, last));
        std::lock_guard lock(archiver_mutex_);
        archiver_.reset();
        stream_.reset();
        server_version_.reset();
        checksums_.reset();
        if (readings) {
            archiver_ = readings->archiver;
            stream_ = readings->stream;
            checksums_ = readings->checksums;
            stream_->read_at = asked_at;
            if (!version.empty()) {
                server_version_ = std::string(version);
            }
        }
    }
    session->prepared = true;
    give_back(std::move(session));
    log_cleared("client count", "the client count works again");
    return n;
}

void ClientCountSession::timed_out(Session& session) {
    session.child->kill();
    auto seconds = std::chrono::ceil<std::chrono::seconds>(limit_.load()).count();
    log_warn_while("client count", "client count failed: psql did not answer within " +
                                       std::to_string(seconds) + " seconds");
}

bool ClientCountSession::same_server(const Session& session, const std::filesystem::path& pgsql_dir,
                                     std::uint16_t port, std::string_view pos_password) {
    return session.program == path_text(pg_tool_path(pgsql_dir, "psql.exe")) &&
           session.port == port && session.password == pos_password;
}

} // namespace tarvik
