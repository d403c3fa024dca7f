// The first minutes after a server start. The server's checkpointer reckons its first sleep
// while start-up is still in recovery, when archive_timeout does not count, so it first
// wakes checkpoint_timeout (5 minutes) after the start: until then nothing written is
// archived. About a minute after each start it sees, the program therefore asks the server
// once for a WAL switch itself, when the WAL not yet handed to the archive holds something
// written since the last switch. A quiet start (the segment holds only the checkpoint the
// server stopped with) switches nothing, so restarts do not fill the archive with segments.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/settings.hpp"
#include "core/common/tool_runner.hpp"

namespace tarvik {

// How long after a start it sees the program asks for the switch.
inline constexpr std::chrono::seconds kSwitchAfterStart{60};

// Where the first record of a segment begins: after the segment's long page header.
inline constexpr std::uint64_t kFirstRecordOffset = 40;

// What the server says of its WAL, read once after a start.
struct WalPosition {
    std::string current_segment;      // the segment that holds the current write position
    std::uint64_t current_offset = 0; // 0: right at a segment's start, nothing in it yet
    std::string checkpoint_segment;   // the last checkpoint record's segment and offset
    std::uint64_t checkpoint_offset = 0;
    std::uint64_t checkpoint_next_xid = 0; // the next transaction id at that checkpoint
    std::uint64_t next_xid = 0;            // and now
    std::string last_archived_wal;         // pg_stat_archiver's, empty for none
    std::int64_t up_seconds = 0;           // since the server started
    std::int64_t checkpoint_timeout_seconds = 0;
};

// One statement (run as the superuser) and its answer in psql's unaligned output.
std::string_view wal_position_sql();
std::optional<WalPosition> parse_wal_position(std::string_view text);

// Whether a switch would archive something written since the last one. None once the
// checkpointer has woken by itself (the server is up longer than checkpoint_timeout).
bool switch_wanted(const WalPosition& at);

// The server's start, Unix seconds, from the third line of its lock file in the data folder
// ("postmaster.pid"); nothing while there is none or it cannot be read.
std::optional<std::int64_t> server_start_stamp(const std::filesystem::path& data_dir);

// Follows the status passes: each server start it sees (a new start stamp in the lock file
// while the server runs, whoever started it and whether or not a pass saw it stopped) is
// looked at once, `delay` after that start, and the switch asked for when switch_wanted
// says so. A start older than kLookAtStartsWithin is left to the checkpointer.
inline constexpr std::chrono::minutes kLookAtStartsWithin{5};

class StartSwitch {
  public:
    using Clock = std::chrono::system_clock;
    explicit StartSwitch(std::chrono::seconds delay = kSwitchAfterStart) : delay_(delay) {}

    void after_pass(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                    const Settings& settings, bool running, Clock::time_point now);

  private:
    std::chrono::seconds delay_;
    std::optional<std::int64_t> done_for_; // the start already looked at
};

} // namespace tarvik
