// The status the page and the tray were last given. A status pass posts its whole status;
// between passes the stream's newer moment is carried into it, so "Protected up to" moves
// with the stream and never back to an older pass's moment.
#pragma once

#include <mutex>
#include <optional>

#include "core/program/shell.hpp"
#include "core/program/status.hpp"
#include "core/protection/stream_follow.hpp"

namespace tarvik {

class StatusBoard {
  public:
    // A pass's status, shown in the page and the tray. While the stream reaches the moment
    // both in it and in what was shown, the later of the two moments is kept. Gives what was
    // shown.
    ServerStatus show_pass(Shell& shell, ServerStatus status);
    // A status the page asked for itself (its "status" command), with the same moment kept.
    // Recorded as what was shown, so a moment pushed between passes carries its newer state
    // and never brings back an older pass's. Gives what the page is to be answered.
    ServerStatus note_reply(ServerStatus status);
    // A moment read between passes, shown when the stream reaches it and it is later than
    // the one shown; the tray's line is set only when it changes.
    // Whether anything was shown.
    bool show_follow(Shell& shell, const FollowedProtection& followed);
    // What was shown last (the benchmark samples it).
    std::optional<ServerStatus> shown() const;

  private:
    // The later streamed moment of the shown status and this one, into this one.
    void keep_later_moment(ServerStatus& status) const;

    mutable std::mutex mutex_; // held while showing, so the page gets the moments in order
    std::optional<ServerStatus> shown_;
};

} // namespace tarvik
