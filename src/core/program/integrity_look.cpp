/*
 * Builds the card's integrity texts from the checksum counters, the last check and the last
 * restore test, where an absent source adds nothing. Each source in turn adds a short part for the
 * calm line and, where it is bad, a problem and the tools' words; the parts are joined at the end.
 * It keeps no state and reads no clock: the caller hands in `now` and the wording of moments.
 */
#include "core/program/integrity_look.hpp"

#include "core/restore/restore_space.hpp"

namespace tarvik {
namespace {

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// One name gives "a", two give "a and b", three give "a, b and c"; an empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return out;
}

} // namespace

IntegrityLook integrity_look(const std::optional<ChecksumReading>& checksums,
                             const std::optional<CheckRecord>& check,
                             const std::optional<DrillRecord>& drill, bool testing,
                             std::chrono::sys_seconds now,
                             const std::function<std::string(std::chrono::sys_seconds)>& when) {
    IntegrityLook look;
    std::vector<std::string> parts;
    if (checksums) {
        parts.push_back(checksums->enabled ? "Checksums on" : "No checksums");
        if (!checksums->enabled) {
            look.note = "This database has no data checksums, so a damaged page is found only "
                        "by the nightly check.";
        }
        if (checksums->failures > 0) {
            std::string at = checksums->last_failure
                                 ? " (last " + when(*checksums->last_failure) + ")"
                                 : std::string();
            // A backup is named only when the check found damage too and recorded one from before
            // it. The counters alone name none, so the advice is then to keep every backup.
            std::string from = check && check->damaged && check->restore_from
                                   ? " Restore from " + *check->restore_from +
                                         ", the newest backup taken before the damage was seen."
                                   : " Do not delete any backup: restore from the last one "
                                     "taken before then.";
            look.problems.push_back(
                "The database's files are damaged: " + std::to_string(checksums->failures) +
                (checksums->failures == 1 ? " page" : " pages") +
                " read back different from what was written" + at + "." + from);
        }
    }
    if (check) {
        if (check->damaged) {
            parts.push_back("damage found " + when(check->at));
            // Damage that the check could not tie to a relation is put down to the database as a
            // whole.
            std::string what =
                check->relations.empty() ? std::string("the database") : joined(check->relations);
            std::string from = check->restore_from
                                   ? " Restore from " + *check->restore_from +
                                         ", the newest backup taken before it was found; the "
                                         "older backups are kept until then."
                                   : " No backup taken before it was found is left.";
            look.problems.push_back("The nightly check found damage in " + what + " (" +
                                    when(check->at) + ")." + from);
            look.details += check->words;
        } else {
            parts.push_back("checked " + when(check->at));
        }
    }
    // A running test hides the last result, so an earlier failure leaves the problems and the
    // details until the test is over.
    if (testing) {
        parts.push_back("restore test running");
    } else if (drill && drill->passed) {
        parts.push_back("Restore tested " + when(drill->at) + ": " + size_text(drill->bytes) +
                        " back in " + std::to_string(drill->seconds) + " s, every check passed");
    } else if (drill) {
        parts.push_back("restore test failed " + when(drill->at));
        look.problems.push_back("The restore test of " + drill->base + " failed " +
                                when(drill->at) + ": " + first_line(drill->words));
        // The check's words may already be there; a blank line then parts the two.
        look.details += (look.details.empty() ? "" : "\n\n") + drill->words;
    }
    // A failed test counts as a test here, so only its age matters. Exactly eight days is not yet
    // old, one second more is, and a record dated after `now` is never old.
    if (drill && !testing && drill->at <= now && now - drill->at > kDrillStale) {
        // There is one place for a note, so this one replaces the note about missing checksums.
        look.note = "No restore tested since " + when(drill->at) + ".";
        look.note_amber = true;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        look.line += (i == 0 ? "" : " · ") + parts[i];
    }
    return look;
}

} // namespace tarvik
