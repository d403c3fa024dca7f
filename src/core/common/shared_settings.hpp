// SharedSettings: the settings record the page's commands, the tray and the background
// threads share, and the lock that keeps two changes from interleaving.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "core/common/settings.hpp"

namespace tarvik {

class SharedSettings {
  public:
    explicit SharedSettings(std::optional<Settings> loaded) : settings_(std::move(loaded)) {}

    SharedSettings(const SharedSettings&) = delete;
    SharedSettings& operator=(const SharedSettings&) = delete;

    // A copy of the record (empty = not installed), taken under the lock and released at
    // once: the lock is never held while a tool runs.
    std::optional<Settings> copy() const {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    // The same once no change of the settings is under way: waits for a port change to end.
    std::optional<Settings> copy_settled() {
        std::lock_guard change(change_mutex_);
        return copy();
    }
    // Puts a whole record in place (an install's outcome).
    void replace(std::optional<Settings> settings) {
        std::lock_guard lock(mutex_);
        settings_ = std::move(settings);
    }
    // Applies `change` to the record in memory and returns the changed copy; nothing when
    // the server is not installed.
    template <class Change> std::optional<Settings> update(Change&& change) {
        std::lock_guard lock(mutex_);
        if (!settings_) {
            return std::nullopt;
        }
        change(*settings_);
        return settings_;
    }

    // Held for the whole of a change that saves the settings (a port change, a new backup
    // folder), so two changes never interleave and neither saves over the other.
    [[nodiscard]] std::unique_lock<std::mutex> begin_change() {
        return std::unique_lock(change_mutex_);
    }

  private:
    mutable std::mutex mutex_;
    std::optional<Settings> settings_;
    std::mutex change_mutex_; // taken before mutex_ when both are held
};

} // namespace tarvik
