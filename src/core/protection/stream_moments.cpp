/*
 * Keeps readings in order of both time and position, so a search from the newest end can stop at
 * its first match.
 */
#include "core/protection/stream_moments.hpp"

namespace tarvik {

void StreamMoments::note(Time when, std::uint64_t current) {
    if (!readings_.empty() && (current < readings_.back().lsn || when < readings_.back().when)) {
        readings_.clear();
    }
    readings_.push_back({when, current});
    while (readings_.size() > 1 && when - readings_.front().when > kStreamMomentWindow) {
        readings_.pop_front();
    }
}

std::optional<StreamMoments::Time> StreamMoments::reached(std::uint64_t flushed) const {
    // With positions 100, 200 and 300 kept, `flushed` 250 gives the time of 200.
    for (auto reading = readings_.rbegin(); reading != readings_.rend(); ++reading) {
        if (reading->lsn <= flushed) {
            return reading->when;
        }
    }
    return std::nullopt;
}

} // namespace tarvik
