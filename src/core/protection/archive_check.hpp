// What the last daily check of the WAL archive found, for the status card.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvik {

// The file in the application folder that keeps the last check's finding across restarts.
inline constexpr std::string_view kArchiveGapRecord = "archive-gap";

class ArchiveCheck {
  public:
    // The gap's words (archive_gap_text), or none when the archive was whole. Kept in the
    // application folder too (written whole, or removed when whole), so the card shows it
    // after a restart until a later check finds no gap.
    void record(const std::filesystem::path& app_folder, std::optional<std::string> gap);
    // What the last check found: from memory, or once from the application folder.
    std::optional<std::string> gap(const std::filesystem::path& app_folder);

    // A fresh base backup asked for after archiving came back: true when one may begin now
    // (none runs, and a failed one was tried at least `retry` ago); it then runs until
    // end_fresh.
    bool begin_fresh(std::chrono::steady_clock::time_point now, std::chrono::minutes retry) {
        std::lock_guard lock(mutex_);
        if (fresh_running_ || (fresh_failed_at_ && now - *fresh_failed_at_ < retry)) {
            return false;
        }
        fresh_running_ = true;
        return true;
    }
    bool fresh_running() const {
        std::lock_guard lock(mutex_);
        return fresh_running_;
    }
    void end_fresh(bool ok, std::chrono::steady_clock::time_point now) {
        std::lock_guard lock(mutex_);
        fresh_running_ = false;
        fresh_failed_at_ = ok ? std::nullopt : std::optional(now);
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::optional<std::string>> gap_; // outer: read or recorded yet
    bool fresh_running_ = false;
    std::optional<std::chrono::steady_clock::time_point> fresh_failed_at_;
};

} // namespace tarvik
