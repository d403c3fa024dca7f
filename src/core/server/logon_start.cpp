/*
 * Reads the logon entry, checks the program, then takes the entry away, keeps it or overwrites it.
 * The check comes before the comparison with the entry, so even an entry that already names this
 * program goes once its folder fails. The one-argument form runs the same steps with
 * refuse_replaceable_program.
 */
#include "core/server/logon_start.hpp"

#include <system_error>

#include "base/text.hpp"
#include "core/common/log.hpp"
#include "core/common/paths.hpp"
#include "core/server/service_files.hpp"
#include "platform/platform.hpp"

namespace tarvik {

LogonStart set_up_logon_start(const std::filesystem::path& program, const ProgramCheck& check) {
    auto named = platform::run_entry_program();
    if (!named) {
        log_warn("the start at logon could not be read: " + named.error());
    }
    // A failed read counts as no entry: nothing is taken away below, and a program that passes
    // gets its entry written.
    const std::optional<std::filesystem::path> entry = named ? *named : std::nullopt;

    if (auto protected_folder = check(program); !protected_folder) {
        log_warn(protected_folder.error());
        // An entry whose program cannot be read back may name this one too.
        std::error_code ec;
        // An empty path must be tested first, before the disk is asked. With ec a failed lookup
        // gives false instead of throwing, so that entry goes too.
        if (entry && (entry->empty() || same_file_path(*entry, program) ||
                      !std::filesystem::exists(*entry, ec) || !check(*entry))) {
            const std::string what = entry->empty() ? std::string("the start at logon")
                                                    : "the start at logon of " + path_text(*entry);
            if (auto removed = platform::remove_run_entry(); removed) {
                log_info(what + " was taken away: others can change its folder");
            } else {
                log_warn(what + " could not be taken away: " + removed.error());
            }
        }
        return {false, protected_folder.error()};
    }
    if (entry && same_file_path(*entry, program)) {
        return {true, std::nullopt};
    }
    if (entry && !entry->empty()) {
        log_info("the start at logon started " + path_text(*entry) + "; it now starts " +
                 path_text(program));
    }
    if (auto written = platform::write_run_entry(program); !written) {
        log_warn("the start at logon could not be set up: " + written.error());
        // The reason is only logged; the card gets no note.
        return {false, std::nullopt};
    }
    return {true, std::nullopt};
}

LogonStart set_up_logon_start(const std::filesystem::path& program) {
    return set_up_logon_start(program, refuse_replaceable_program);
}

} // namespace tarvik
