/*
 * Turns readings gathered elsewhere into the words the owner sees, touching no file and no clock
 * of its own. protected_moment works out the range a restore could reach; look_at_protection puts
 * it into the line and the tray text and adds the problems. archiving_failure_words picks the
 * server's own message from log lines, which the caller hands back in as server_words.
 */
#include "core/protection/protection_look.hpp"

#include "base/text.hpp"

namespace tarvik {
namespace {

// The message after "ERROR:  " (or another level), without the prefix before it.
std::optional<std::string> after_level(const std::string& line, std::string_view level) {
    auto at = line.find(level);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return trim(std::string_view(line).substr(at + level.size()));
}

} // namespace

ProtectedMoment protected_moment(const ProtectionInputs& in) {
    ProtectedMoment reached;
    if (in.archiving != Archiving::On) {
        return reached;
    }
    // Without a base backup the log alone restores nothing.
    reached.from = in.local_base_end;
    // The older of the two base backups sets the start: local 10:00 and far 09:00 give 09:00.
    if (in.far_base_end && (!reached.from || *in.far_base_end < *reached.from)) {
        reached.from = in.far_base_end;
    }
    if (!reached.from) {
        return reached;
    }
    reached.up_to = in.far_newest;
    if (in.local_newest && (!reached.up_to || *in.local_newest > *reached.up_to)) {
        reached.up_to = in.local_newest;
    }
    // The stream wins a tie, so `streamed` is set even when an archived segment reaches the same
    // moment. With local 14:20, far 14:15 and a stream at 14:32, the end is 14:32 and streamed.
    if (in.streamed_up_to && (!reached.up_to || *in.streamed_up_to >= *reached.up_to)) {
        reached.streamed = true;
        reached.up_to = in.streamed_up_to;
    }
    // A base backup restores to its own end without later segments. If it ended at 14:32 and the
    // newest segment is from 14:20, both ends become 14:32, so the range never runs backwards.
    if (!reached.up_to || *reached.up_to < *reached.from) {
        reached.up_to = reached.from;
    }
    // What is left if the data disk dies: it starts at the far base backup's end and is raised by
    // far segments or the stream. The local archive is left out, as it would be lost too.
    if (in.far_base_end) {
        reached.far_up_to = in.far_base_end;
        for (const auto& far : {in.far_newest, in.streamed_up_to}) {
            if (far && *far > *reached.far_up_to) {
                reached.far_up_to = far;
            }
        }
    }
    return reached;
}

ProtectionLook look_at_protection(
    const ProtectionInputs& in,
    const std::function<std::string(std::chrono::system_clock::time_point)>& moment) {
    ProtectionLook look;
    if (in.archiving == Archiving::Off) {
        look.line = std::string(kProtectionOffLine);
        look.tray = look.line;
        look.offer_switch_on = true;
        return look;
    }
    if (in.archiving == Archiving::Paused) {
        look.line = std::string(kProtectionOffLine) +
                    ": archiving failed for 30 minutes while the data disk ran out of room, so "
                    "the server no longer keeps its log for the backups; the tills go on. It is "
                    "switched back on when archiving can work again.";
        look.tray = std::string(kProtectionOffLine);
        look.problems.push_back(look.line);
        return look;
    }
    const auto reached = protected_moment(in);
    // protected_moment sets `from` and `up_to` together or not at all, so the branch below may
    // read both.
    if (!reached.up_to) {
        look.line = in.first_base_asked
                        ? "Not protected yet: the first base backup is being made"
                        : "Not protected yet: the first base backup comes with the next backup";
        look.tray = "Not protected yet";
    } else {
        const std::string up = moment(*reached.up_to);
        const std::string from = moment(*reached.from);
        // The texts are compared, not the times: 14:32:05 and 14:32:50 both read "14:32" and are
        // shown as one moment.
        if (up == from) {
            look.line = "Protected from " + from;
        } else if (in.now - *reached.from < kProtectedFromShown) {
            look.line = "Protected from " + from + " up to " + up;
        } else {
            look.line = "Protected up to " + up;
        }
        if (reached.streamed) {
            look.line += kStreamedWords;
        } else if (in.far_folder_chosen) {
            // A dead disk leaves the backup folder alone: its own moment when it differs.
            if (!reached.far_up_to) {
                look.line += "; the backup folder holds no base backup yet";
            } else if (moment(*reached.far_up_to) != up) {
                look.line += "; the backup folder up to " + moment(*reached.far_up_to);
            }
        }
        // With a backup folder chosen, the tray tells that folder's moment, even when the local
        // archive reaches further.
        if (!in.far_folder_chosen) {
            look.tray = "Protected up to " + up;
        } else if (reached.far_up_to) {
            look.tray = "Protected up to " + moment(*reached.far_up_to) + " in the backup folder";
        } else {
            look.tray = "Not protected in the backup folder yet";
        }
    }
    if (in.archiver && in.archiver->failing()) {
        std::string text = "Archiving fails";
        if (in.archiver->last_archived_time) {
            text += " since " + moment(*in.archiver->last_archived_time);
        }
        text += in.server_words ? ": the server says \"" + *in.server_words + "\""
                                : ": the server could not archive " + in.archiver->last_failed_wal;
        look.problems.push_back(text + ".");
    }
    if (!in.far_folder_chosen) {
        return look;
    }
    // A far copy that failed is red at once: the backup folder stands still from then on.
    if (in.far_error) {
        std::string text = "The copies of the log to the backup folder fail";
        if (reached.far_up_to) {
            text += ", so it brings back only up to " + moment(*reached.far_up_to);
        }
        look.problems.push_back(text + ": " + *in.far_error + ".");
        look.far_copy_failing = true;
    } else if (in.local_newest && in.far_newest &&
               *in.local_newest - *in.far_newest > kFarCopyLagLimit) {
        look.problems.push_back("The backup folder's copy of the log is behind (it reaches " +
                                moment(*in.far_newest) + ").");
    }
    return look;
}

// Searches from the newest line back, in two rounds: any ERROR line outranks a WARNING, even a
// newer one. A WARNING counts only if its line contains "archiv", which leaves out the server's
// unrelated warnings.
std::optional<std::string> archiving_failure_words(const std::vector<std::string>& log_lines) {
    for (auto it = log_lines.rbegin(); it != log_lines.rend(); ++it) {
        if (auto words = after_level(*it, "ERROR:")) {
            return words;
        }
    }
    for (auto it = log_lines.rbegin(); it != log_lines.rend(); ++it) {
        if (it->find("archiv") != std::string::npos) {
            if (auto words = after_level(*it, "WARNING:")) {
                return words;
            }
        }
    }
    return std::nullopt;
}

} // namespace tarvik
