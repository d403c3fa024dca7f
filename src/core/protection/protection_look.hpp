// What the status card and the tray say about continuous protection: how far back a lost
// disk would take the shop, and in red why that moment is not moving.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/server/archiver_reading.hpp"
#include "core/server/server_config.hpp"

namespace tarvik {

// Protection that began less than this long ago says from when it holds.
inline constexpr std::chrono::hours kProtectedFromShown{24};

// The far copy counts as behind when its newest segment is older than the local one's by
// more than this.
inline constexpr std::chrono::minutes kFarCopyLagLimit{10};

inline constexpr std::string_view kProtectionOffLine = "Continuous protection is off";
inline constexpr std::string_view kStreamedWords = " (streamed to the backup folder)";

struct ProtectionInputs {
    Archiving archiving = Archiving::On;
    std::optional<ArchiverReading> archiver; // while the server runs and the session answers
    // The server's own words on the last failure (its log), when it has any.
    std::optional<std::string> server_words;
    // newest_segment_time of the local and the far archive folder.
    std::optional<std::chrono::system_clock::time_point> local_newest;
    std::optional<std::chrono::system_clock::time_point> far_newest;
    bool far_folder_chosen = false;
    std::optional<std::string> far_error; // the last far copy's failure
    // What the stream's flush position holds, while it streams to the far folder.
    std::optional<std::chrono::system_clock::time_point> streamed_up_to;
    // When the oldest checked base backup of each folder ended (the far one's as the ledger
    // recorded it): no moment before the first base backup can be restored.
    std::optional<std::chrono::system_clock::time_point> local_base_end;
    std::optional<std::chrono::system_clock::time_point> far_base_end;
    bool first_base_asked = false; // a base backup is asked for now (after the install)
    std::chrono::system_clock::time_point now{};
};

struct ProtectionLook {
    std::string line;                  // "Protected up to 14:32", "Continuous protection is off"
    std::vector<std::string> problems; // in red, each a sentence
    bool offer_switch_on = false;      // archiving was never set up: the card offers it
    // The tray's few words: what the backup folder alone would bring back when it is chosen.
    std::string tray;
    bool far_copy_failing = false; // one of `problems` is the far copy's failure
    bool operator==(const ProtectionLook&) const = default;
};

// The moment "Protected up to" names: the later of the two archive folders' newest segment,
// or the stream's when it reaches as far (then `streamed`); nothing before a base backup
// exists in either folder. `from`: the oldest moment a restore reaches; `far_up_to`: what the
// backup folder alone brings back (its own base backup and log, or the stream).
struct ProtectedMoment {
    std::optional<std::chrono::system_clock::time_point> up_to;
    bool streamed = false;
    std::optional<std::chrono::system_clock::time_point> from;
    std::optional<std::chrono::system_clock::time_point> far_up_to;
};
ProtectedMoment protected_moment(const ProtectionInputs& in);

// `moment` spells a time for a person ("14:32", or with its day when not today).
ProtectionLook
look_at_protection(const ProtectionInputs& in,
                   const std::function<std::string(std::chrono::system_clock::time_point)>& moment);

// The line of the server's log that says why the last archiving failed: its last ERROR
// (or, lacking one, its last line about archiving), the time and process prefix left out.
std::optional<std::string> archiving_failure_words(const std::vector<std::string>& log_lines);

} // namespace tarvik
