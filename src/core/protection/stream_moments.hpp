// The moment the stream's flush position stands for. The server's WAL position is read at
// every status pass, and every half second between passes while the stream runs; a flush
// position at or past a reading holds every commit made before that reading was asked for.
// No moment between two readings is claimed: the server may have written all it wrote
// between them in one burst at the start, so only a reading proves a moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace tarvik {

// Readings older than this are let go: a stream further behind shows the archive's moment.
inline constexpr std::chrono::minutes kStreamMomentWindow{15};

class StreamMoments {
  public:
    using Time = std::chrono::system_clock::time_point;

    // The server's WAL position `current` read at `when`. A position below the last one (a
    // new cluster after a restore) or a time before it (the clock set back) starts afresh.
    void note(Time when, std::uint64_t current);
    // The newest moment whose commits all lie at or before `flushed`: the time of the newest
    // reading it reaches. Nothing when it lies before every reading kept.
    std::optional<Time> reached(std::uint64_t flushed) const;
    void clear() { readings_.clear(); }

  private:
    struct Reading {
        Time when;
        std::uint64_t lsn;
    };
    std::deque<Reading> readings_; // oldest first
};

} // namespace tarvik
