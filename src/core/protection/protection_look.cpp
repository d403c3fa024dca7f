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
    reached.up_to = in.far_newest;
    if (in.local_newest && (!reached.up_to || *in.local_newest > *reached.up_to)) {
        reached.up_to = in.local_newest;
    }
    if (in.streamed_up_to && (!reached.up_to || *in.streamed_up_to >= *reached.up_to)) {
        reached.streamed = true;
        reached.up_to = in.streamed_up_to;
    }
    return reached;
}

ProtectionLook look_at_protection(
    const ProtectionInputs& in,
    const std::function<std::string(std::chrono::system_clock::time_point)>& moment) {
    ProtectionLook look;
    if (in.archiving == Archiving::Off) {
        look.line = std::string(kProtectionOffLine);
        look.offer_switch_on = true;
        return look;
    }
    if (in.archiving == Archiving::Paused) {
        look.line = std::string(kProtectionOffLine) +
                    ": archiving failed for 30 minutes while the data disk ran out of room, so "
                    "the server no longer keeps its log for the backups; the tills go on. It is "
                    "switched back on when archiving can work again.";
        look.problems.push_back(look.line);
        return look;
    }
    const auto reached = protected_moment(in);
    const auto& newest = reached.up_to;
    look.line = newest ? "Protected up to " + moment(*newest) +
                             (reached.streamed ? std::string(kStreamedWords) : std::string())
                       : std::string("Continuous protection is on; nothing is archived yet");
    if (in.archiver && in.archiver->failing()) {
        std::string text = "Archiving fails";
        if (in.archiver->last_archived_time) {
            text += " since " + moment(*in.archiver->last_archived_time);
        }
        text += in.server_words ? ": the server says \"" + *in.server_words + "\""
                                : ": the server could not archive " + in.archiver->last_failed_wal;
        look.problems.push_back(text + ".");
    }
    // A far folder that holds nothing yet is behind only once copying to it has failed:
    // the first copy comes right after the first pass.
    if (in.far_folder_chosen && in.local_newest &&
        (in.far_newest ? *in.local_newest - *in.far_newest > kFarCopyLagLimit
                       : in.far_error.has_value())) {
        std::string text = "The backup folder's copy of the log is behind";
        text +=
            in.far_newest ? " (it reaches " + moment(*in.far_newest) + ")" : " (it holds none yet)";
        if (in.far_error) {
            text += ": " + *in.far_error;
        }
        look.problems.push_back(text + ".");
    }
    return look;
}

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
