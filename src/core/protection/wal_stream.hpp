// The stream of the server's WAL into the far folder while the program runs: a supervised
// pg_receivewal that flushes what it receives into <far>/wal, the folder the far copy of the
// archive fills and a restore reads. It keeps its place in a replication slot whose kept WAL
// the server bounds (max_slot_wal_keep_size), so a dead far folder never fills the data disk.
// It is not synchronous replication: no commit ever waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/settings.hpp"
#include "core/common/tool_runner.hpp"
#include "core/folders/far_folder_watch.hpp"
#include "core/folders/timeline_history.hpp"
#include "core/protection/stream_moments.hpp"
#include "core/server/server_config.hpp"
#include "core/server/stream_reading.hpp"

namespace tarvik {

// A receiver that ended is started again after kStreamFirstRetry, the wait doubling after
// each end up to kStreamLongestRetry; one that ran kStreamSteadyRun starts from the first.
inline constexpr std::chrono::seconds kStreamFirstRetry{5};
inline constexpr std::chrono::minutes kStreamLongestRetry{5};
inline constexpr std::chrono::minutes kStreamSteadyRun{1};
// A far folder gone this long has its slot dropped, so the server keeps no WAL for nobody;
// the far copy of the archive fills in what the stream missed once the folder is back.
inline constexpr std::chrono::minutes kStreamSlotGiveUp{15};

// The wait before the next start after a receiver ended, given the wait before.
std::chrono::milliseconds next_stream_retry(std::chrono::milliseconds last,
                                            std::chrono::milliseconds first,
                                            std::chrono::milliseconds longest);

// pg_receivewal's arguments: the stream itself, and the slot made or dropped.
std::vector<std::string> receivewal_args(std::uint16_t port, const std::filesystem::path& far_wal);
std::vector<std::string> slot_args(std::uint16_t port, bool create);

// pg_receivewal starts after the highest segment it finds in the far wal folder, and stops
// when that lies beyond the server's WAL. Before each start, the far folder's segments and
// streamed parts beyond `server_segment` that the ledger does not name are moved (never
// deleted) into "untrusted-<UTC stamp>" inside the folder, and logged. The files moved.
std::size_t set_aside_untrusted_wal(const std::filesystem::path& far_wal,
                                    const std::filesystem::path& ledger_file,
                                    std::uint64_t server_segment,
                                    std::chrono::system_clock::time_point now);

// Moves the far folder's segments and streamed parts that lie off `chain` (the history of the
// timeline the server runs on: another timeline's, or one of an older timeline of the chain
// that reaches past where the chain left it) into kAbandonedWalFolder (archive_names.hpp):
// pg_receivewal would start after them, on their timeline, which the server refuses. Logged. The
// files moved.
std::size_t set_aside_abandoned_wal(const std::filesystem::path& far_wal,
                                    const std::vector<TimelineSpan>& chain);

// The reason pg_receivewal gave when it ended, from what it wrote: its last error line
// that says more than "disconnected", without the program's name, else its last line; empty
// when it said nothing.
std::string receiver_end_words(std::string_view output);

// What the card says of the stream.
struct StreamLook {
    bool streaming = false; // a receiver of ours is connected and its slot active
    std::optional<std::chrono::system_clock::time_point> up_to; // what its flush position holds
    std::optional<std::string> note; // why it does not run, in plain words
};

class WalStream {
  public:
    using Clock = std::chrono::steady_clock;
    WalStream();
    ~WalStream(); // ends the receiver and waits for it
    WalStream(const WalStream&) = delete;
    WalStream& operator=(const WalStream&) = delete;

    // After each status pass: whether the stream should run (the server running and
    // archiving, a far folder chosen and there), and what the slot's state asks for (made
    // again when the server gave up its WAL, dropped when nobody will stream for a while).
    // `reading` is this pass's, while the kept session answers. Never waits for a tool.
    void pass(ToolRunner& tools, const std::filesystem::path& pgsql_dir, const Settings& settings,
              bool running, const std::optional<StreamReading>& reading);
    // The card's words for this pass's reading.
    StreamLook look(const Settings& settings, bool running,
                    const std::optional<StreamReading>& reading);
    // Ends the receiver and the worker (the program leaves); pass starts them again.
    void stop();
    // The far folder's ledger, read before each start (set_aside_untrusted_wal).
    void set_ledger_file(std::filesystem::path file) {
        std::lock_guard lock(mutex_);
        ledger_file_ = std::move(file);
    }

    // Between status passes: whether the last look found the stream running, so that
    // readings more often than the pass are worth asking for.
    bool following() const;
    // What the flush position of a reading taken between passes holds, fed to the same
    // moments as the passes' readings; nothing unless the last look found the stream running
    // and this reading still shows our receiver on the slot.
    std::optional<std::chrono::system_clock::time_point> follow(const StreamReading& reading);

    // Whether a receiver of ours runs now, and how many were started (tests).
    bool receiving() const;
    int starts() const;
    // Tests shorten the waits.
    void set_retry(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
        std::lock_guard lock(mutex_);
        first_retry_ = retry_ = first;
        longest_retry_ = longest;
    }
    void set_slot_give_up(std::chrono::milliseconds after) {
        std::lock_guard lock(mutex_);
        slot_give_up_ = after;
    }

  private:
    struct Target {
        std::string program; // pg_receivewal
        std::string psql;
        std::uint16_t port = 0;
        std::string password;
        std::filesystem::path far_wal;
        bool operator==(const Target&) const = default;
    };
    // Why the stream does not run now, or nothing when it should. The far folder is looked
    // at off the status pass's thread: a share that does not answer never holds the pass.
    std::optional<std::string> hindrance(const Settings& settings, bool running,
                                         Archiving archiving);
    void work(ToolRunner& tools);
    // One receiver's life: its slot made, then streaming until it ends or is not wanted.
    // The reason it ended.
    std::string run_receiver(ToolRunner& tools, const Target& target);
    Status run_slot_tool(ToolRunner& tools, const Target& target, const char* what);
    bool still_wanted(const Target& target);

    mutable std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    std::thread worker_;
    ToolRunner* tools_ = nullptr;
    bool quit_ = false;
    std::optional<Target> wanted_;
    std::optional<Target> last_server_; // for dropping the slot when nothing streams
    bool drop_slot_ = false;            // once, by the worker
    bool remake_slot_ = false;          // the server gave up the slot's WAL
    bool evict_ = false; // a receiver not ours (left by an earlier run) holds the slot
    // The far folder's newest segment is one the server no longer holds (archiving was off
    // or paused meanwhile): the server is asked to end its segment, so that its archiving and
    // the far copy bring the far folder past the gap the stream cannot fill.
    bool switch_wal_ = false;
    // The last reading showed the slot there and usable: it is not made again (the server
    // logs an error for every slot asked for that exists).
    bool slot_seen_ = false;
    bool receiving_ = false;
    int starts_ = 0;
    std::optional<std::string> hindrance_; // the pass's reason the stream is not wanted
    FarFolderWatch far_watch_;
    std::optional<std::string> last_end_; // the reason the last receiver ended
    std::optional<Clock::time_point> next_try_;
    std::optional<Clock::time_point> far_gone_since_;
    std::chrono::milliseconds first_retry_ = kStreamFirstRetry;
    std::chrono::milliseconds retry_ = kStreamFirstRetry;
    std::chrono::milliseconds longest_retry_ = kStreamLongestRetry;
    std::chrono::milliseconds slot_give_up_ = kStreamSlotGiveUp;
    std::chrono::system_clock::time_point last_noted_{};
    StreamMoments moments_;
    std::filesystem::path ledger_file_;
    std::optional<std::uint64_t> server_at_; // the last reading's current WAL position
    bool looked_streaming_ = false;          // the last look's streaming
    // A reading newer than last_noted_ goes into moments_.
    void note(const StreamReading& reading);
};

} // namespace tarvik
