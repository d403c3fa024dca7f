/*
 * Moves the database service's registration onto this program's pgsql folder when it still names
 * another one, and gets the server onto the new binaries without cutting a backup short. A pass
 * looks at the registration when a look is due, rewrites it between runs, and leaves a mark file
 * while a running server may still use the old binaries. The backup hour's restart, later passes
 * and the notice all read that mark, and it is removed once the server is stopped or has been
 * started again. The mutex guards only the flags and texts shared between threads, not the slow
 * tool runs.
 */
#include "core/server/service_move.hpp"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/text.hpp"
#include "core/common/file_replace.hpp"
#include "core/common/log.hpp"
#include "core/common/paths.hpp"
#include "core/server/service_files.hpp"
#include "core/server/start_problems.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// The word at the front of `rest` (quoted: up to the closing quote, which Windows paths never
// hold; bare: up to a blank), taken off it.
std::string take_word(std::string_view& rest) {
    // Blanks are skipped here because a bare word leaves the blank that ended it in `rest`.
    while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
    }
    std::string word;
    if (!rest.empty() && rest.front() == '"') {
        auto end = rest.find('"', 1);
        // The closing quote's position includes the opening quote, hence the minus one: for "ab"
        // in quotes it is 3, and the word is 2 characters from position 1. Without a closing quote
        // the word takes everything left.
        word = std::string(rest.substr(1, end == std::string_view::npos ? end : end - 1));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        return word;
    }
    auto end = rest.find(' ');
    word = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    return word;
}

// Nothing is escaped, so the text must not hold a quote itself: take_word would end the word
// there.
std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// What the mark of a move holds.
struct MoveMark {
    fs::path old_program;
    std::string data_dir;
    std::optional<std::int64_t> started; // the server that ran the old binaries
};

// The whole text must be the number: "12x", " 12" and an empty text give nothing. An empty
// "started=" in the mark therefore reads back as an unknown stamp.
std::optional<std::int64_t> whole_number(std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The server's start stamp from the third line of the data folder's postmaster.pid.
std::optional<std::int64_t> start_stamp(const fs::path& data_dir) {
    std::ifstream in(data_dir / "postmaster.pid", std::ios::binary);
    std::string line;
    for (int i = 0; i < 3; ++i) {
        // A missing file fails at the first read just as a short one does, so both give nothing.
        if (!std::getline(in, line)) {
            return std::nullopt;
        }
    }
    return whole_number(trim(line));
}

// The lines may come in any order, and unknown ones are passed over. Only "old=" is required;
// callers replace an empty data folder with the settings' one.
std::optional<MoveMark> read_mark(const fs::path& app_folder) {
    std::ifstream in(service_move_mark_path(app_folder), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    MoveMark mark;
    for (auto line : split_lines(text)) {
        if (starts_with(line, "old=")) {
            mark.old_program = path_from_text(line.substr(4));
        } else if (starts_with(line, "data=")) {
            mark.data_dir = std::string(line.substr(5));
        } else if (starts_with(line, "started=")) {
            mark.started = whole_number(line.substr(8));
        }
    }
    if (mark.old_program.empty()) {
        return std::nullopt;
    }
    return mark;
}

// Writes the three lines that read_mark looks for. An unknown stamp leaves "started=" empty
// instead of writing 0, which would compare as a real stamp and differ from the server's.
Status write_mark(const fs::path& app_folder, const MoveMark& mark) {
    std::string text = "old=" + path_text(mark.old_program) + "\ndata=" + mark.data_dir +
                       "\nstarted=" + (mark.started ? std::to_string(*mark.started) : "") + "\n";
    return replace_file(service_move_mark_path(app_folder), text,
                        platform::FileAccess::ProgramOnly);
}

void remove_mark(const fs::path& app_folder) {
    std::error_code ec;
    // Removing a file that is not there is no error, so this may be called when the mark has
    // already gone. A failure is only logged.
    fs::remove(service_move_mark_path(app_folder), ec);
    if (ec) {
        log_warn("the mark of the service's move could not be removed: " +
                 platform::error_text(ec));
    }
}

bool contains_unreadable(std::string_view text) {
    return text.find("\xEF\xBF\xBD") != std::string_view::npos;
}

// The pgsql folder a pg_ctl path sits in (PGSQL\bin\pg_ctl.exe).
fs::path pgsql_of(const fs::path& pg_ctl) {
    return pg_ctl.parent_path().parent_path();
}

// The restart onto the new binaries; the lock is held.
Status restart_now(ToolRunner& tools, const fs::path& data, std::uint16_t port) {
    // The stop waits until the service reads as stopped, and when it fails no start is tried, so
    // the caller gets the stop's own error.
    if (auto stopped = stop_service(tools); !stopped) {
        return fail("the server could not be stopped: " + stopped.error());
    }
    return start_service_explained(tools, data, port);
}

} // namespace

std::optional<ServiceCommand> parse_service_command(std::string_view command) {
    std::string_view rest = command;
    ServiceCommand parsed;
    parsed.program = path_from_text(take_word(rest));
    if (parsed.program.empty()) {
        return std::nullopt;
    }
    // Each round takes at least one character, so the loop ends. Words such as "runservice", "-N"
    // and the service's name fall through, while "-D" and "-o" also take the word after them.
    while (!trim(rest).empty()) {
        std::string word = take_word(rest);
        if (word == "-D") {
            parsed.data_dir = take_word(rest);
        } else if (word == "-o") {
            parsed.options = take_word(rest);
        }
    }
    return parsed;
}

std::optional<ServiceCommand> parse_sc_qc(std::string_view out) {
    for (auto line : split_lines(out)) {
        // Only the first colon splits the line, so the one in a path such as C:\pos stays in the
        // value.
        auto colon = line.find(':');
        if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "BINARY_PATH_NAME") {
            continue;
        }
        return parse_service_command(trim(line.substr(colon + 1)));
    }
    return std::nullopt;
}

// Writes the form that parse_service_command reads back. "-D" and "-o" are left out when empty, as
// an empty quoted argument would still be passed on to pg_ctl.
std::string service_command_line(const fs::path& pgsql_dir, const ServiceCommand& as) {
    std::string line = in_quotes(path_text(pg_tool_path(pgsql_dir, "pg_ctl.exe"))) +
                       " runservice -N " + in_quotes(kServiceName);
    if (!as.data_dir.empty()) {
        line += " -D " + in_quotes(as.data_dir);
    }
    line += " -w";
    if (!as.options.empty()) {
        line += " -o " + in_quotes(as.options);
    }
    return line;
}

std::vector<std::string> service_config_args(const fs::path& pgsql_dir, const ServiceCommand& as) {
    // sc wants an option's name with its equals sign as one argument and the value as the next;
    // joined into one they would not be understood.
    return {"config",    std::string(kServiceName),
            "binPath=",  service_command_line(pgsql_dir, as),
            "start=",    "auto",
            "obj=",      "LocalSystem",
            "password=", ""};
}

fs::path service_move_mark_path(const fs::path& app_folder) {
    return app_folder / "service-moved";
}

Status restart_moved_service(Environment& env, MaintenanceLock& maintenance) {
    const fs::path app_folder = env.app_folder();
    auto mark = read_mark(app_folder);
    auto settings = env.copy_settings();
    if (!mark || !settings) {
        return {};
    }
    return maintenance.between_runs("Restart the server on this program's folder", [&]() -> Status {
        // The state is read inside the run, because a wait for the lock could have made an earlier
        // reading out of date.
        ServiceState state = query_service_state(env.tools);
        if (state == ServiceState::Stopped) {
            remove_mark(app_folder); // its next start runs the new binaries
            return {};
        }
        if (state != ServiceState::Running) {
            return {}; // asked again at the next backup hour
        }
        const fs::path data =
            path_from_text(mark->data_dir.empty() ? settings->data_dir : mark->data_dir);
        auto stamp = start_stamp(data);
        // Two known stamps that differ prove a new start: a mark with 1700000000 against a server
        // that says 1700003600 is dropped without a restart. If either is unknown, the restart
        // goes ahead.
        if (mark->started && stamp && *stamp != *mark->started) {
            remove_mark(app_folder); // restarted since the move
            return {};
        }
        log_info("restarting the server, which still ran the programs of " +
                 path_text(pgsql_of(mark->old_program)) + ", on " +
                 path_text(normalize_tool_folder(env.pgsql_dir)));
        auto restarted = restart_now(env.tools, data, settings->port);
        // The mark stays after a failed restart; the service's state at a later look then decides
        // whether it is still needed.
        if (restarted) {
            remove_mark(app_folder);
        }
        return restarted;
    });
}

ServiceMove::ServiceMove() : check_(refuse_replaceable_service_files) {}

// Takes the check of the target folder from the caller, in place of the real one that the default
// constructor sets.
ServiceMove::ServiceMove(PgsqlCheck check) : check_(std::move(check)) {}

// Only sets the flag; the work is done by a later pass, on the thread that calls it.
void ServiceMove::look_again() {
    std::lock_guard lock(mutex_);
    due_ = true;
}

void ServiceMove::pass(Environment& env, MaintenanceLock& maintenance, ServiceState state) {
    bool due = false;
    {
        // The flag is copied and the lock released before the look, which locks the same mutex
        // itself and runs slow tools.
        std::lock_guard lock(mutex_);
        due = due_;
    }
    if (due) {
        look(env, maintenance);
    }
    // A server restarted some other way (Stop and Start, a reboot) runs the new binaries.
    const fs::path app_folder = env.app_folder();
    std::error_code ec;
    if (state == ServiceState::NotInstalled || state == ServiceState::Changing ||
        !fs::exists(service_move_mark_path(app_folder), ec)) {
        return;
    }
    auto mark = read_mark(app_folder);
    auto settings = env.copy_settings();
    if (!mark || !settings) {
        return;
    }
    auto stamp =
        start_stamp(path_from_text(mark->data_dir.empty() ? settings->data_dir : mark->data_dir));
    // A stopped server takes the new registration at its next start. A mark that the look has just
    // written for a running server stays, because its stamp equals the server's; an unknown stamp
    // proves nothing and keeps it too.
    if (state == ServiceState::Stopped || (mark->started && stamp && *stamp != *mark->started)) {
        remove_mark(app_folder);
        log_info("the server runs the programs of this program's folder now");
    }
}

void ServiceMove::look(Environment& env, MaintenanceLock& maintenance) {
    // A backup or restore under way is never cut short: the look waits for a later pass.
    if (maintenance.running(RunKind::backup) || maintenance.running(RunKind::restore)) {
        return;
    }
    // Ends the look for good: passes do not repeat it until look_again is called. A return without
    // this leaves the look due.
    auto done = [this] {
        std::lock_guard lock(mutex_);
        due_ = false;
    };
    auto settings = env.copy_settings();
    if (!settings) {
        done();
        return;
    }
    auto qc = env.tools.run("sc.exe", {"qc", std::string(kServiceName)}, {}, kToolLimit);
    if (!qc || !qc->ok) {
        // No service: the status pass registers the vanished one on this folder.
        if (!qc || qc->out.find("1060") == std::string::npos) {
            log_warn("the service's registration could not be read: " +
                     (qc ? tool_failure_text(*qc) : qc.error()));
        }
        done();
        return;
    }
    auto registered = parse_sc_qc(qc->out);
    if (!registered) {
        log_warn("sc qc showed no command of the service: " + trim(qc->out));
        done();
        return;
    }
    const fs::path pgsql = normalize_tool_folder(env.pgsql_dir);
    const fs::path mine = pg_tool_path(pgsql, "pg_ctl.exe");
    if (same_file_path(registered->program, mine)) {
        done();
        return;
    }
    const fs::path old_pgsql = pgsql_of(registered->program);
    // Gives up the move with a text that problem() shows from then on. The registration is
    // untouched, and the look is not repeated at each pass.
    auto leave = [this](const std::string& text) {
        log_warn(text);
        std::lock_guard lock(mutex_);
        problem_ = text;
        due_ = false;
    };
    // The check comes before anything is written, since registering first would already let the
    // service run from a folder that others can change.
    if (auto exposed = check_(pgsql); !exposed) {
        leave("The database service still runs from " + path_text(old_pgsql) +
              ": it was not moved to this program's folder. " + exposed.error());
        return;
    }
    // sc prints in the console's code page: a letter outside ASCII may come back unreadable
    // (U+FFFD). Such a program is taken as still there (no restart before the backup hour),
    // and such a data folder as the settings' own.
    const bool readable_program = !contains_unreadable(path_text(registered->program));
    const bool readable_data = !contains_unreadable(registered->data_dir);
    // A different data folder means the service belongs to another database; moving it would point
    // it at the settings' folder. An empty or unreadable one cannot be compared and does not stop
    // the move.
    if (readable_data && !registered->data_dir.empty() &&
        !same_file_path(path_from_text(registered->data_dir), path_from_text(settings->data_dir))) {
        leave("The database service runs the data folder " + registered->data_dir + ", not " +
              settings->data_dir + ": it was left as it is.");
        return;
    }
    std::error_code ec;
    const bool old_there = !readable_program || fs::exists(registered->program, ec);
    // The same data folder, as the settings spell it; the options as registered.
    ServiceCommand as = *registered;
    as.data_dir = settings->data_dir;
    if (!readable_data) {
        as.options.clear();
    }

    // These tell the outcomes apart after the call: the lock was not got, the registration failed,
    // or it was done and only the start or restart after it may have failed.
    bool ran = false;
    bool registered_again = false;
    bool restarted = false;
    Status moved = maintenance.between_runs("Move the service", [&]() -> Status {
        ran = true;
        ServiceState state = query_service_state(env.tools);
        // The mark first: a program ended between the two finds the registration done at its
        // next start, and the server that runs the old binaries is still restarted.
        MoveMark mark{registered->program, as.data_dir, std::nullopt};
        if (state == ServiceState::Running) {
            // Only a running server has a start to recognise later, so in other states the stamp
            // stays unknown.
            mark.started = start_stamp(path_from_text(as.data_dir));
        }
        if (auto marked = write_mark(env.app_folder(), mark); !marked) {
            return fail("the mark of the move could not be written: " + marked.error());
        }
        auto configured =
            tool_outcome(env.tools.run("sc.exe", service_config_args(pgsql, as), {}, kToolLimit));
        if (!configured) {
            // The old registration still holds, so a mark left here would announce a move that
            // never took place and cause a needless restart at the backup hour.
            remove_mark(env.app_folder());
            return fail("sc config: " + configured.error());
        }
        registered_again = true;
        log_info("the service ran " + path_text(registered->program) + "; it is registered on " +
                 path_text(mine) + " now");
        const fs::path data = path_from_text(as.data_dir);
        if (state == ServiceState::Stopped) {
            remove_mark(env.app_folder()); // nothing runs the old binaries
            // A server that was stopped while its old binaries were still there is left stopped;
            // the move alone is no reason to start it.
            if (old_there) {
                return {};
            }
            // Most likely it could not start without them.
            log_info("the old pgsql folder has gone: starting the server on this one");
            auto started = start_service_explained(env.tools, data, settings->port);
            restarted = started.ok();
            return started;
        }
        // The mark is kept on this path: it is what later brings the restart and what makes the
        // notice say that the old programs still run.
        if (old_there || state != ServiceState::Running) {
            return {}; // the backup hour, or the owner's Stop and Start, restarts it
        }
        log_info("the old pgsql folder has gone: restarting the server on this one");
        auto again = restart_now(env.tools, data, settings->port);
        restarted = again.ok();
        if (again) {
            remove_mark(env.app_folder());
        }
        return again;
    });
    if (!ran) {
        return; // a run took the lock first: a later pass looks again
    }
    std::lock_guard lock(mutex_);
    // Cleared after a failure as well, so a registration that cannot be changed is not tried again
    // at every pass.
    due_ = false;
    if (!registered_again) {
        problem_ = "The database service could not be moved to this program's folder " +
                   path_text(pgsql) + ": " + moved.error();
        log_warn(*problem_);
        return;
    }
    // Recorded even when the start or restart failed, because the registration itself has changed;
    // that failure goes to the log only.
    moved_to_ = path_text(pgsql);
    restarted_ = restarted;
    if (!moved) {
        log_warn("the moved service did not come back: " + moved.error());
    }
}

std::optional<std::string> ServiceMove::notice(const Environment& env) const {
    std::optional<std::string> moved_to;
    bool restarted = false;
    {
        // Only the copying is done under the lock; the mark file and the settings are read after
        // it is released.
        std::lock_guard lock(mutex_);
        moved_to = moved_to_;
        restarted = restarted_;
    }
    if (!moved_to) {
        return std::nullopt;
    }
    auto mark = read_mark(env.app_folder());
    auto settings = env.copy_settings();
    // The mark decides the wording: while it exists the server still runs the old programs, and
    // once it has gone the move is complete.
    if (mark && settings) {
        std::string hour = std::to_string(settings->backup_hour);
        // Pads the hour to two digits: 3 becomes "03" and is shown as 03:00, while 14 stays as it
        // is.
        if (hour.size() < 2) {
            hour = "0" + hour;
        }
        return "This program was moved or updated, so the database service is now registered "
               "on its folder " +
               *moved_to + ". The server still runs the programs of " +
               path_text(pgsql_of(mark->old_program)) + " until it restarts at the backup hour (" +
               hour + ":00), or when you press Stop and then Start.";
    }
    return "This program was moved or updated: the database service now runs from its folder " +
           *moved_to + (restarted ? ", and the server was restarted on it." : ".");
}

std::optional<std::string> ServiceMove::problem() const {
    // The text is copied under the lock, so the caller's copy stays whole while a look on another
    // thread sets a new one.
    std::lock_guard lock(mutex_);
    return problem_;
}

} // namespace tarvik
