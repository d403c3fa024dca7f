/*
 * Keeps the last status given out behind one mutex and sends changes to the shell. Full passes and
 * the page's own requests replace the whole record, after a later streamed moment has been carried
 * into the new one; show_follow alters only the protection part and needs an earlier status to
 * start from.
 */
#include "core/program/status_board.hpp"

#include <chrono>

#include "core/program/tray_look.hpp"

namespace tarvik {
namespace {

void show(Shell& shell, const ServerStatus& status) {
    show_tray_state(shell, status);
    shell.emit("status", status_json(status));
}

} // namespace

// The caller holds mutex_, since shown_ is read here. With 5000 shown and 4000 arriving, both
// streamed, 5000 stays together with its words. A new status that is no longer streamed stands as
// it came, even with an earlier moment.
void StatusBoard::keep_later_moment(ServerStatus& status) const {
    if (shown_ && shown_->protection_streamed && status.protection_streamed &&
        shown_->protected_until && status.protected_until &&
        *shown_->protected_until > *status.protected_until) {
        // The status read the stream a moment before the last reading between passes did.
        status.protected_until = shown_->protected_until;
        status.protection = shown_->protection;
        status.protection_tray = shown_->protection_tray;
    }
}

ServerStatus StatusBoard::show_pass(Shell& shell, ServerStatus status) {
    std::lock_guard lock(mutex_);
    keep_later_moment(status);
    show(shell, status);
    shown_ = status;
    return status;
}

ServerStatus StatusBoard::note_reply(ServerStatus status) {
    std::lock_guard lock(mutex_);
    keep_later_moment(status);
    shown_ = status;
    return status;
}

bool StatusBoard::show_follow(Shell& shell, const FollowedProtection& followed) {
    std::lock_guard lock(mutex_);
    if (!shown_ || !shown_->running || !followed.reached.up_to || !followed.reached.streamed) {
        return false;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        followed.reached.up_to->time_since_epoch())
                        .count();
    // An equal moment counts as old, so reading the same one twice sends nothing.
    if (shown_->protected_until && ms <= *shown_->protected_until) {
        return false;
    }
    // Taken before the record changes, to compare afterwards: a step of a few seconds can leave
    // the line's text as it was.
    const auto tray_before = tray_status_line(*shown_);
    shown_->protected_until = ms;
    shown_->protection_streamed = true;
    shown_->protection = followed.look.line;
    shown_->protection_tray = followed.look.tray;
    if (tray_status_line(*shown_) != tray_before) {
        shell.set_tray_text("line", tray_status_line(*shown_));
    }
    shell.emit("status", status_json(*shown_));
    return true;
}

std::optional<ServerStatus> StatusBoard::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

} // namespace tarvik
