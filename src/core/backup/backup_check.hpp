// The check every new dump passes before it counts: pg_restore reads the whole archive, every
// data block decompressed, and writes what it read to nowhere; it reads while pg_dump writes.
// A truncated or damaged archive fails it. The name of the last dump that passed is kept in the
// application folder, so the status can say whether the newest dump was checked.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.hpp"
#include "core/common/tool_runner.hpp"

namespace tarvik {

// In the application folder: the file name of the last dump that passed the check.
inline constexpr std::string_view kCheckedDumpRecord = "last-checked-dump";

// The read-back of a dump that pg_dump is still writing. pg_restore reads a custom-format
// archive in order from its input (the table of contents first, then each data block), so a
// thread follows the growing file and feeds it what pg_dump has written, waiting briefly at
// its end while pg_dump runs; once pg_dump has ended, it feeds the rest. The table of contents
// pg_dump writes again over the first one at its end, with the blocks' places, is read as well.
class DumpCheck {
  public:
    // Starts pg_restore and the thread that feeds it `dump`. The check may run for `limit`
    // from the moment pg_dump has ended, as a check of the finished file may.
    DumpCheck(ToolRunner& tools, const std::filesystem::path& pg_restore,
              const std::filesystem::path& dump, ToolTimeLimit limit = {});
    // As dump_ended(false) when the check has not been ended.
    ~DumpCheck();
    DumpCheck(const DumpCheck&) = delete;
    DumpCheck& operator=(const DumpCheck&) = delete;

    // pg_dump has ended. `written`: with exit code 0 and a dump in the file, which is then read
    // to its end. Otherwise the check stops at once, pg_restore is ended and the file closed
    // (it can be deleted once this returns).
    void dump_ended(bool written);

    // After dump_ended(true): waits for the read-back to end, then lists the final table of
    // contents. Failure: a message for a person that says the dump did not read back, with
    // pg_restore's own words; a check still running at its limit is ended and says so in plain
    // words.
    Status result();

  private:
    enum class DumpState { Running, Written, Failed };
    Status feed();
    Status feed_from(FedTool& restore);
    DumpState state() const;
    platform::Deadline deadline() const;
    Status over_limit() const;
    void stop();

    ToolRunner& tools_;
    std::string program_;
    std::filesystem::path dump_;
    ToolTimeLimit limit_;
    platform::Deadline started_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    DumpState state_ = DumpState::Running;
    platform::Deadline ended_{};
    Status fed_;
    std::thread feeder_;
};

// Records `dump`'s file name as checked; a failure costs a warning in the log.
void record_checked_dump(const std::filesystem::path& app_folder,
                         const std::filesystem::path& dump);

// true when `dump`'s file name is the one last recorded as checked.
bool was_checked(const std::filesystem::path& app_folder, const std::filesystem::path& dump);

} // namespace tarvik
