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
    for (auto later = readings_.rbegin(); later != readings_.rend(); ++later) {
        if (later->lsn <= flushed) {
            return later->when;
        }
        auto earlier = std::next(later);
        if (earlier == readings_.rend() || earlier->lsn > flushed) {
            continue;
        }
        // earlier->lsn <= flushed < later->lsn
        const double share = static_cast<double>(flushed - earlier->lsn) /
                             static_cast<double>(later->lsn - earlier->lsn);
        const auto span = later->when - earlier->when;
        return earlier->when + std::chrono::duration_cast<Time::duration>(span * share);
    }
    return std::nullopt;
}

} // namespace tarvik
