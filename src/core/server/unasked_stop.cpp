#include "core/server/unasked_stop.hpp"

namespace tarvik {

bool UnaskedStop::see(ServiceState state, std::uint64_t stops_asked, bool restoring) {
    std::lock_guard lock(mutex_);
    switch (state) {
    case ServiceState::Running:
        asked_when_running_ = stops_asked;
        down_ = false;
        notice_due_ = false;
        break;
    case ServiceState::Changing:
        break; // a start or a stop under way: the next reading decides
    case ServiceState::Stopped:
    case ServiceState::NotInstalled:
        if (down_) {
            break;
        }
        if (asked_when_running_ && *asked_when_running_ == stops_asked && !restoring) {
            down_ = true;
            notice_due_ = true;
        }
        // Told once: a stop asked for, or one already told, waits for the next run.
        asked_when_running_.reset();
        break;
    }
    return down_;
}

bool UnaskedStop::take_notice() {
    std::lock_guard lock(mutex_);
    bool due = notice_due_;
    notice_due_ = false;
    return due;
}

} // namespace tarvik
