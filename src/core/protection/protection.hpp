// Protection: continuous protection's state across status passes. It reads how far back a
// restore could reach (the card's and the tray's line), keeps the far folder's copy of the
// archive up to date on a thread of its own, and stops archiving when it would otherwise
// fill the data disk, switching it back on once it can work.
// What it does, at length: docs/protection.md.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "core/common/settings.hpp"
#include "core/common/tool_runner.hpp"
#include "core/protection/failure_clock.hpp"
#include "core/protection/far_ledger_rebuild.hpp"
#include "core/protection/protection_look.hpp"
#include "core/protection/wal_copy.hpp"
#include "core/server/archiver_reading.hpp"

namespace tarvik {

// Archiving that has failed this long while the data disk has less than this share free is
// stopped, so the server never fills the disk the tills write to.
inline constexpr std::chrono::minutes kArchiveFailureLimit{30};
inline constexpr double kDataDiskLowShare = 0.10;

// The file in the application folder that asks the base-backup code for a fresh base
// backup: archiving was stopped and is back, so the archive has a gap.
bool protection_needs_fresh_base(const std::filesystem::path& app_folder);
void clear_fresh_base_need(const std::filesystem::path& app_folder);
// Asks for one (`why` goes into the file); failure: the file could not be written.
Status ask_for_fresh_base(const std::filesystem::path& app_folder, std::string_view why);

// Switches archiving on for an install made before it existed: the archive folder, the
// configuration, and a restart of the server (a few seconds); a base backup is asked for in
// `app_folder`, so protection holds from the next pass. Failure: what went wrong.
Status switch_protection_on(ToolRunner& tools, const Settings& settings,
                            const std::filesystem::path& app_folder);

class Protection {
  public:
    using Clock = std::chrono::system_clock;
    Protection();
    ~Protection(); // waits for a far copy under way
    Protection(const Protection&) = delete;
    Protection& operator=(const Protection&) = delete;

    // The card's and the tray's words, from the configuration, both archive folders, the
    // server's archiver row (while it runs) and, while archiving fails, the server's log.
    // `streamed_up_to`: what the stream to the far folder holds, while it streams.
    // `app_folder`: where a base backup is asked for (the install asks for the first).
    ProtectionLook look(const Settings& settings, const std::filesystem::path& app_folder,
                        const std::optional<ArchiverReading>& archiver,
                        std::optional<Clock::time_point> streamed_up_to = std::nullopt,
                        ProtectedMoment* reached = nullptr);

    // Between passes: the last look's words again with the stream's newer moment, reading no
    // folder and no log (what the archive folders held is the last look's). Nothing before
    // the first look.
    std::optional<ProtectionLook> relook(Clock::time_point streamed_up_to,
                                         ProtectedMoment* reached = nullptr);

    // After each status pass: starts a far copy when none runs, and stops or restarts
    // archiving as kArchiveFailureLimit says. Never waits for the copy.
    void after_pass(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                    const std::filesystem::path& app_folder, const Settings& settings, bool running,
                    const std::optional<ArchiverReading>& archiver);

    // Waits for the far copy under way, if any (tests).
    void wait_for_copy();

    // What the owner is told of the far folder's ledger since the program started: that it
    // was made again, and that the far folder holds another cluster's base backups.
    std::optional<std::string> ledger_note() const;
    std::optional<std::string> foreign_note() const;

    // Tests set their own clock and data-disk reading.
    void set_clock(std::function<Clock::time_point()> now) { clock_ = std::move(now); }
    void set_free_share(std::function<std::optional<double>(const std::filesystem::path&)> f) {
        free_share_ = std::move(f);
    }

  private:
    // `rebuild`: how to make the ledger again when it is lost, before the copy.
    void start_copy(ToolRunner& tools, const std::filesystem::path& local_wal,
                    const std::filesystem::path& far_wal, const LedgerRebuildInputs& rebuild);
    void watch_failures(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                        const std::filesystem::path& app_folder, const Settings& settings,
                        bool running, const std::optional<ArchiverReading>& archiver);

    std::function<Clock::time_point()> clock_;
    std::function<std::optional<double>(const std::filesystem::path&)> free_share_;

    mutable std::mutex mutex_; // guards the members below
    std::thread copier_;
    bool copying_ = false;
    std::optional<std::string> far_error_;
    std::optional<FailingSince> failing_since_; // the record's copy (status thread only)
    // The newest segment in the far archive, read by the copy's thread after each copy, so a
    // share that stops answering never holds the status pass; and the folder it was read in.
    std::optional<std::chrono::system_clock::time_point> far_newest_;
    std::filesystem::path far_newest_of_;
    // The end of the oldest base backup the ledger names that the far folder holds.
    std::optional<std::chrono::system_clock::time_point> far_base_end_;
    std::optional<ProtectionInputs> last_inputs_; // the last look's
    std::filesystem::path ledger_file_;           // the last pass's
    std::optional<std::string> ledger_note_;
    std::optional<std::string> foreign_note_;
};

} // namespace tarvik
