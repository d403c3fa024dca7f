// What the last daily check of the WAL archive found, for the status card.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tarvik {

class ArchiveCheck {
  public:
    // The gap's words (archive_gap_text), or none when the archive was whole.
    void record(std::optional<std::string> gap) {
        std::lock_guard lock(mutex_);
        gap_ = std::move(gap);
    }
    std::optional<std::string> gap() const {
        std::lock_guard lock(mutex_);
        return gap_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> gap_;
};

} // namespace tarvik
