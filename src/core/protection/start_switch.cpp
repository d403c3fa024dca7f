#include "core/protection/start_switch.hpp"

#include <charconv>
#include <fstream>
#include <vector>

#include "base/clock_range.hpp"
#include "base/text.hpp"
#include "core/common/database_names.hpp"
#include "core/common/log.hpp"
#include "core/common/pg_client_env.hpp"
#include "core/folders/archive_names.hpp"
#include "core/server/server_config.hpp"

namespace tarvik {
namespace {

constexpr std::string_view kWalPositionSql =
    "SELECT w.file_name, w.file_offset, c.file_name, c.file_offset, k.next_xid, "
    "pg_snapshot_xmax(pg_current_snapshot()), coalesce(a.last_archived_wal, ''), "
    "floor(extract(epoch FROM now() - pg_postmaster_start_time()))::bigint, "
    "(SELECT setting FROM pg_settings WHERE name = 'checkpoint_timeout') "
    "FROM pg_control_checkpoint() k, pg_walfile_name_offset(pg_current_wal_lsn()) w, "
    "pg_walfile_name_offset(k.checkpoint_lsn) c, pg_stat_archiver a";

template <typename T> std::optional<T> number(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// pg_control_checkpoint's next_xid, "epoch:xid", as one 64-bit number.
std::optional<std::uint64_t> full_xid(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    auto epoch = number<std::uint32_t>(text.substr(0, colon));
    auto xid = number<std::uint32_t>(text.substr(colon + 1));
    if (!epoch || !xid) {
        return std::nullopt;
    }
    return (std::uint64_t{*epoch} << 32) | *xid;
}

bool segment_name(std::string_view text) {
    auto name = wal_name(text);
    return name && name->kind == WalFileKind::Segment;
}

} // namespace

std::string_view wal_position_sql() {
    return kWalPositionSql;
}

std::optional<WalPosition> parse_wal_position(std::string_view answer) {
    const std::string trimmed = trim(answer);
    std::string_view text = trimmed;
    const auto f = split_fields(text);
    if (f.size() != 9 || !segment_name(f[0]) || !segment_name(f[2]) ||
        !(f[6].empty() || wal_name(f[6]))) {
        return std::nullopt;
    }
    WalPosition at;
    at.current_segment = std::string(f[0]);
    at.checkpoint_segment = std::string(f[2]);
    at.last_archived_wal = std::string(f[6]);
    auto current_offset = number<std::uint64_t>(f[1]);
    auto checkpoint_offset = number<std::uint64_t>(f[3]);
    auto checkpoint_xid = full_xid(f[4]);
    auto next_xid = number<std::uint64_t>(f[5]);
    auto up = number<std::int64_t>(f[7]);
    auto timeout = number<std::int64_t>(f[8]);
    if (!current_offset || !checkpoint_offset || !checkpoint_xid || !next_xid || !up || !timeout) {
        return std::nullopt;
    }
    at.current_offset = *current_offset;
    at.checkpoint_offset = *checkpoint_offset;
    at.checkpoint_next_xid = *checkpoint_xid;
    at.next_xid = *next_xid;
    at.up_seconds = *up;
    at.checkpoint_timeout_seconds = *timeout;
    return at;
}

bool switch_wanted(const WalPosition& at) {
    if (at.up_seconds >= at.checkpoint_timeout_seconds) {
        return false; // the checkpointer keeps archive_timeout by itself by now
    }
    if (at.current_offset == 0) {
        return false; // right after a switch: the segment holds nothing yet
    }
    // Names order as the WAL does (timeline first); a ".backup" or ".partial" name counts
    // as its segment. The current segment handed to the archive already: nothing waits.
    if (!at.last_archived_wal.empty() &&
        at.current_segment <= std::string_view(at.last_archived_wal).substr(0, 24)) {
        return false;
    }
    // A quiet start: a stop ends its segment (with archiving on), so the checkpoint it
    // writes is the new segment's first record; no transaction id handed out since then
    // means no till wrote anything. What else may follow it (a snapshot of running
    // transactions) holds nothing a restore needs.
    bool quiet = at.checkpoint_segment == at.current_segment &&
                 at.checkpoint_offset == kFirstRecordOffset &&
                 at.next_xid == at.checkpoint_next_xid;
    return !quiet;
}

std::optional<std::int64_t> server_start_stamp(const std::filesystem::path& data_dir) {
    std::ifstream in(data_dir / "postmaster.pid", std::ios::binary);
    std::string line;
    for (int i = 0; i < 3; ++i) {
        if (!std::getline(in, line)) {
            return std::nullopt;
        }
    }
    // Any number may stand there: one the clock cannot hold is no start.
    auto stamp = parse_clock_seconds(line);
    if (!stamp) {
        return std::nullopt;
    }
    return stamp->time_since_epoch().count();
}

void StartSwitch::after_pass(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                             const Settings& settings, bool running, Clock::time_point now) {
    if (!running) {
        return;
    }
    const std::filesystem::path data = path_from_text(settings.data_dir);
    auto stamp = server_start_stamp(data);
    if (!stamp || stamp == done_for_) {
        return;
    }
    // Reckoned in seconds: a start near the end of the clock's range leaves no room for the
    // delay in its count of nanoseconds.
    const std::chrono::sys_seconds started{std::chrono::seconds(*stamp)};
    const auto now_s = std::chrono::floor<std::chrono::seconds>(now);
    if (now_s < started + delay_) {
        return;
    }
    if (now_s > started + kLookAtStartsWithin || archiving_in_conf(data) != Archiving::On) {
        done_for_ = stamp;
        return;
    }
    const std::string psql = path_text(pg_tool_path(pgsql_dir, "psql.exe"));
    auto asked =
        tools.run(psql, psql_args(settings.port, kSuperuser, "postgres", wal_position_sql()),
                  pg_client_env(settings.superuser_password));
    if (!asked || !asked->ok) {
        // Tried again at the next pass, until the start is too old to matter.
        log_warn_while("start switch",
                       "the WAL position after the server's start could not be read: " +
                           (asked ? tool_failure_text(*asked) : asked.error()));
        return;
    }
    log_cleared("start switch", "the WAL position after the server's start was read");
    done_for_ = stamp;
    auto at = parse_wal_position(asked->out);
    if (!at) {
        log_warn("the server's WAL position could not be read from: " + trim(asked->out));
        return;
    }
    if (!switch_wanted(*at)) {
        return;
    }
    auto switched =
        tools.run(psql, psql_args(settings.port, kSuperuser, "postgres", "SELECT pg_switch_wal()"),
                  pg_client_env(settings.superuser_password));
    if (!switched || !switched->ok) {
        log_warn("the WAL written since the server's start could not be handed to the archive: " +
                 (switched ? tool_failure_text(*switched) : switched.error()));
        return;
    }
    log_info("the WAL written since the server's start (" + at->current_segment +
             ") was handed to the archive");
}

} // namespace tarvik
