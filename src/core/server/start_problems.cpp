/*
 * Finds out why the database server does not run and puts the answer into sentences for the owner.
 * Separate probes look at the data folder, its lock file, the port, write rights and the server's
 * log. start_answers runs them in a fixed order after a failed start, and the first finding
 * becomes the plain sentence. Clearing a lock file goes through the same judgement, is refused
 * unless the service is stopped, and ends in an explained start. Between calls only the last
 * pg_ctl answer is kept, under its own mutex.
 */
#include "core/server/start_problems.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "base/text.hpp"
#include "core/common/log.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// PostgreSQL writes this file into the data folder while it runs; the first line is the server's
// process id, the only part parsed here.
constexpr const char* kLockFile = "postmaster.pid";

// Gives "postgres.exe, process 1234", or just "process 1234" when the program's name could not be
// learned.
std::string holder_text(const std::optional<std::string>& program, std::uint32_t pid) {
    return program ? *program + ", process " + std::to_string(pid)
                   : "process " + std::to_string(pid);
}

// An unknown name is false here, so look_at_lock_file has to test for it separately. The whole
// name is compared, whatever its case: "POSTGRES.EXE" matches, a longer name that merely starts
// with postgres does not.
bool is_server_program(const std::optional<std::string>& program) {
    if (!program) {
        return false;
    }
    std::string name = to_lower_unicode(*program);
    return name == "postgres" || name == "postgres.exe";
}

// Nothing means the file could not be opened; an empty file gives an empty string. At most 4096
// bytes are read, and gcount cuts the buffer to what really arrived.
std::optional<std::string> read_small_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text;
    text.resize(4096);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

} // namespace

std::optional<std::string> port_in_use_text(std::uint16_t port, const platform::PortUse& use) {
    if (!use.in_use) {
        return std::nullopt;
    }
    std::string text = "Port " + std::to_string(port) + " is already in use by another program";
    // The port can be known as taken while its holder is not; the brackets are then left out.
    if (use.pid) {
        text += " (" + holder_text(use.program, *use.pid) + ")";
    }
    return text + ". Choose another port, or stop that program first.";
}

// The kind stays None until a usable process id was read, so a missing, empty or garbled file is
// never called stale and never moved.
LockFileLook look_at_lock_file(const fs::path& data_dir) {
    LockFileLook look;
    look.file = data_dir / kLockFile;
    auto content = read_small_file(look.file);
    if (!content) {
        return look;
    }
    // Kept before the parsing, because set_aside_stale_lock_file compares these bytes with a
    // second reading.
    look.content = *content;
    std::string first = trim(content->substr(0, content->find('\n')));
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), pid);
    // The whole first line must be a number: "12x" stops early at the x, "-5" does not parse as
    // unsigned, 99999999999 overflows 32 bits, and 0 is no server's id.
    if (first.empty() || ec != std::errc() || end != first.data() + first.size() || pid == 0) {
        return look;
    }
    look.pid = pid;
    auto process = platform::look_at_process(pid);
    look.process_exists = process.exists;
    look.program = process.program;
    // A process that runs but does not say what it is may be the server: never stale.
    bool server = process.exists && (!process.program || is_server_program(process.program));
    // The system may have given the id to another program since the crash. Then process_exists is
    // true and the kind is still Stale, which is why the texts below tell the two cases apart.
    look.kind = server ? LockFileLook::Kind::Live : LockFileLook::Kind::Stale;
    return look;
}

std::string lock_file_text(const LockFileLook& look) {
    switch (look.kind) {
    case LockFileLook::Kind::None:
        return {};
    case LockFileLook::Kind::Live:
        return "A database server (" + holder_text(look.program, look.pid) +
               ") is running on this data folder outside the service. Stop it before starting "
               "the service; its lock file " +
               path_text(look.file) + " belongs to it and stays.";
    case LockFileLook::Kind::Stale:
        break;
    }
    std::string named = look.process_exists
                            ? "process " + std::to_string(look.pid) + ", which is now " +
                                  (look.program ? *look.program : std::string("another program")) +
                                  ", not the database server"
                            : "process " + std::to_string(look.pid) + ", which no longer runs";
    return "The server's lock file " + path_text(look.file) +
           " was left behind when the server last stopped without shutting down (a power cut "
           "or a crash). It names " +
           named + ". Clearing the leftover lock file moves it aside and starts the server.";
}

// Having nothing to clear counts as success, so clear_stale_lock goes on to start the service.
// Every failure returns before the rename or from it.
Status set_aside_stale_lock_file(const fs::path& data_dir) {
    auto look = look_at_lock_file(data_dir);
    if (look.kind == LockFileLook::Kind::Live) {
        return fail_plain(lock_file_text(look));
    }
    if (look.kind == LockFileLook::Kind::None) {
        return {}; // nothing left to clear
    }
    // The file must still be the one that was judged: a server starting now writes its own.
    auto again = read_small_file(look.file);
    if (!again || *again != look.content) {
        return fail("the lock file " + path_text(look.file) +
                    " changed while it was looked at; it was left as it is");
    }
    fs::path aside = look.file;
    // Appends to the file name itself, giving postmaster.pid.stale in the same folder; the /
    // operator would make a path below the file.
    aside += ".stale";
    if (auto moved = platform::rename_replacing(look.file, aside); !moved) {
        return fail(path_text(look.file) + ": " + moved.error());
    }
    log_info("moved the leftover lock file aside: " + path_text(look.file) + " named " +
             holder_text(look.program, look.pid) +
             (look.process_exists ? ", which is no database server" : ", which no longer runs"));
    return {};
}

// Checks the data folder and the folders directly inside it, no deeper, and skips symbolic links.
// If the listing fails, the folders found so far are still checked.
std::vector<fs::path> unwritable_folders(const fs::path& data_dir) {
    std::vector<fs::path> folders = {data_dir};
    std::error_code ec;
    std::vector<fs::path> inside;
    for (auto it = fs::directory_iterator(data_dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
            inside.push_back(it->path());
        }
    }
    // Directory iteration has no fixed order; sorting keeps the message the same from one call to
    // the next, with the data folder itself still first.
    std::sort(inside.begin(), inside.end());
    folders.insert(folders.end(), inside.begin(), inside.end());
    std::vector<fs::path> out;
    // The server's account is taken to be the owner of this file, so the check does not depend on
    // which account this program runs under.
    const fs::path owner = data_dir / "PG_VERSION";
    for (const auto& folder : folders) {
        // Only a definite no is reported. A folder whose rights could not be read is left out
        // rather than blamed.
        if (auto may = platform::owner_may_write(folder, owner); may && !*may) {
            out.push_back(folder);
        }
    }
    return out;
}

std::vector<std::string> server_log_tail(const fs::path& data_dir,
                                         std::chrono::system_clock::time_point since,
                                         std::size_t count) {
    std::error_code ec;
    std::optional<fs::path> newest;
    fs::file_time_type newest_time{};
    for (auto it = fs::directory_iterator(data_dir / "log", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code e;
        if (!it->is_regular_file(e)) {
            continue;
        }
        auto when = it->last_write_time(e);
        // A file whose time cannot be read is passed over; on equal times the one met first stays.
        if (!e && (!newest || when > newest_time)) {
            newest = it->path();
            newest_time = when;
        }
    }
    if (!newest) {
        return {};
    }
    auto written = std::chrono::file_clock::to_sys(newest_time);
    // File times may be coarser than the clock: a second of slack.
    if (written + std::chrono::seconds(1) < since) {
        return {};
    }
    std::ifstream in(*newest, std::ios::binary);
    // Only the end of a long file is read.
    in.seekg(0, std::ios::end);
    // For a file that did not open this is -1, which takes the short-file path and ends in no
    // lines.
    auto size = static_cast<std::streamoff>(in.tellg());
    constexpr std::streamoff kTail = 16384;
    // The byte before the window comes too: when it is a line break, the window starts at a
    // line's start and its first line is whole; otherwise the cut first line is dropped.
    in.seekg(size > kTail ? size - kTail - 1 : 0);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // For 20000 bytes reading starts at 3615. If that byte is a line break, first_break is 0 and
    // all 16384 bytes after it stay; otherwise everything up to the first break goes. A window
    // without a break yields nothing.
    if (size > kTail) {
        auto first_break = text.find('\n');
        text = first_break == std::string::npos ? std::string() : text.substr(first_break + 1);
    }
    std::deque<std::string> lines;
    for (auto piece : split_lines(text)) {
        std::string line(piece);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Blank lines are dropped before counting, so they do not use up the caller's count.
        if (trim(line).empty()) {
            continue;
        }
        lines.push_back(repair_utf8(line));
        // Dropping from the front keeps at most count lines in memory, the latest ones, in file
        // order.
        if (lines.size() > count) {
            lines.pop_front();
        }
    }
    return {lines.begin(), lines.end()};
}

namespace {

// True only when the system says the path does not exist. Any other error, such as denied access,
// gives another file type and so false; a link counts as present even when its target is gone.
bool surely_missing(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

} // namespace

// The order matters: an empty folder also lacks PG_VERSION, so Empty has to be tested first to be
// told from a damaged folder.
DataFolderProblem look_at_data_folder(const fs::path& data_dir) {
    if (surely_missing(data_dir)) {
        return DataFolderProblem::Missing;
    }
    std::error_code ec;
    fs::directory_iterator it(data_dir, ec);
    if (ec) {
        return DataFolderProblem::None; // not a folder, or not ours to look into
    }
    if (it == fs::directory_iterator()) {
        return DataFolderProblem::Empty;
    }
    if (surely_missing(data_dir / "PG_VERSION")) {
        return DataFolderProblem::NoVersion;
    }
    if (surely_missing(data_dir / "global")) {
        return DataFolderProblem::NoGlobal;
    }
    return DataFolderProblem::None;
}

std::string data_folder_text(DataFolderProblem problem, const fs::path& data_dir) {
    const std::string folder = path_text(data_dir);
    // The escaped bytes are the UTF-8 ellipsis. A hex escape swallows hex digits that follow it,
    // so the space after it must stay.
    const std::string restore =
        ": press Restore\xE2\x80\xA6 to bring the database back from the backups.";
    switch (problem) {
    case DataFolderProblem::None:
        return {};
    case DataFolderProblem::Missing:
        return "The database files are gone (the data folder " + folder + " does not exist)" +
               restore;
    case DataFolderProblem::Empty:
        return "The database files are gone (the data folder " + folder + " is empty)" + restore;
    case DataFolderProblem::NoVersion:
        return "The data folder " + folder +
               " is damaged (its file PG_VERSION is missing), so the server cannot use it" +
               restore;
    case DataFolderProblem::NoGlobal:
        return "The data folder " + folder +
               " is damaged (its folder global is missing), so the server cannot use it" + restore;
    }
    return {};
}

std::string data_folder_short(DataFolderProblem problem) {
    switch (problem) {
    case DataFolderProblem::None:
        return {};
    case DataFolderProblem::Missing:
    case DataFolderProblem::Empty:
        return "the database files are gone";
    case DataFolderProblem::NoVersion:
    case DataFolderProblem::NoGlobal:
        return "the data folder is damaged";
    }
    return {};
}

std::string lost_disk_text(const LocalTime& up_to, bool today) {
    char time[16];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", up_to.hour, up_to.minute, up_to.second);
    return "The database files are gone. Restore\xE2\x80\xA6 brings back every sale up to " +
           (today ? std::string(time) : format_local_time_seconds(up_to)) +
           " from the backup folder.";
}

std::string data_folder_words(ToolRunner& tools, const fs::path& pgsql_dir,
                              const fs::path& data_dir, DataFolderProblem problem) {
    // One answer kept: a folder stays gone for many passes, and pg_ctl is a process each time.
    static std::mutex mutex;
    static std::optional<std::pair<std::string, DataFolderProblem>> asked;
    static std::string words;
    const std::string folder = path_text(data_dir);
    {
        // Held only for the lookup, not while pg_ctl runs, so other callers do not wait for the
        // process. Two callers arriving together may both ask; the later answer is kept.
        std::lock_guard lock(mutex);
        if (asked && asked->first == folder && asked->second == problem) {
            return words;
        }
    }
    auto run =
        tools.run(path_text(pg_tool_path(pgsql_dir, "pg_ctl.exe")), {"status", "-D", folder}, {});
    std::string said;
    if (run) {
        // Error output comes first, and the line break is added only when both streams said
        // something. The exit code is not looked at.
        said = trim(run->err + (run->err.empty() || run->out.empty() ? "" : "\n") + run->out);
    } else {
        // The reason pg_ctl could not be run is kept like an answer, so it is not tried again
        // until the folder or the problem changes.
        said = run.error();
    }
    std::lock_guard lock(mutex);
    asked = std::pair{folder, problem};
    words = said;
    return words;
}

namespace {

// The answers after a failed start, and the first that is a sentence for the owner (all but
// the server's own log are).
struct StartAnswers {
    std::string details;
    std::string plain;
};

// The order of the probes is the order of the paragraphs, and it decides which finding becomes the
// plain sentence.
StartAnswers start_answers(ToolRunner& tools, const fs::path& data_dir, std::uint16_t port,
                           std::chrono::system_clock::time_point since) {
    std::vector<std::string> parts;
    // A data folder that is gone or damaged explains the failure before anything else.
    if (auto gone = look_at_data_folder(data_dir); gone != DataFolderProblem::None) {
        parts.push_back(data_folder_text(gone, data_dir));
    }
    auto lock = look_at_lock_file(data_dir);
    if (lock.kind != LockFileLook::Kind::None) {
        parts.push_back(lock_file_text(lock));
    }
    // A live server outside the service is already the answer, and the port it may hold itself
    // would otherwise be reported as a second problem.
    if (lock.kind != LockFileLook::Kind::Live) {
        if (auto taken = port_in_use_text(port, tools.port_use(port))) {
            parts.push_back(*taken);
        }
    }
    auto unwritable = unwritable_folders(data_dir);
    if (!unwritable.empty()) {
        std::string text = "The server's account may not write ";
        for (std::size_t i = 0; i < unwritable.size(); ++i) {
            // Joins the names as "A", "A and B" or "A, B and C".
            text += (i == 0                       ? ""
                     : i + 1 == unwritable.size() ? " and "
                                                  : ", ") +
                    path_text(unwritable[i]);
        }
        parts.push_back(text + ". Give that account full control of the data folder again.");
    }
    StartAnswers answers;
    // Must come before the log is added: when the log is the only finding, plain stays empty.
    if (!parts.empty()) {
        answers.plain = parts.front();
    }
    auto tail = server_log_tail(data_dir, since);
    if (!tail.empty()) {
        std::string text = "The server's log says:";
        for (const auto& line : tail) {
            text += "\n" + line;
        }
        parts.push_back(text);
    }
    for (const auto& part : parts) {
        answers.details += (answers.details.empty() ? "" : "\n") + part;
    }
    return answers;
}

} // namespace

std::string start_failure_details(ToolRunner& tools, const fs::path& data_dir, std::uint16_t port,
                                  std::chrono::system_clock::time_point since) {
    return start_answers(tools, data_dir, port, since).details;
}

Status start_service_explained(ToolRunner& tools, const fs::path& data_dir, std::uint16_t port,
                               ServiceTiming timing) {
    // Taken before the start, so that server_log_tail accepts what the server wrote during this
    // attempt.
    auto since = std::chrono::system_clock::now();
    auto started = start_service(tools, timing);
    if (started) {
        return started;
    }
    auto answers = start_answers(tools, data_dir, port, since);
    std::string text = started.error();
    if (!answers.details.empty()) {
        text += "\n" + answers.details;
    }
    // One log line for each line of the answer, so every line carries its time.
    for (auto line : split_lines(text)) {
        if (!line.empty()) {
            log_error("the service did not start: " + std::string(line));
        }
    }
    // The service manager's words come first; the sentence is the first answer's.
    return Failure{text, answers.plain};
}

Status start_installed_server(Environment& env) {
    auto settings = env.copy_settings();
    if (!settings) {
        return start_service(env.tools); // nothing known to explain a failure with
    }
    return start_service_explained(env.tools, path_from_text(settings->data_dir), settings->port);
}

Status clear_stale_lock(Environment& env) {
    auto settings = env.copy_settings();
    if (!settings) {
        return fail(std::string(kNotInstalled));
    }
    // A server the service runs, or one starting or stopping, owns its lock file.
    auto state = query_service_state(env.tools);
    // Every state but Stopped is refused, a service that is not installed included.
    if (state != ServiceState::Stopped) {
        return fail_plain("The server is " + std::string(state_word(state)) +
                          ", not stopped: its lock file is left as it is.");
    }
    const fs::path data = path_from_text(settings->data_dir);
    if (auto aside = set_aside_stale_lock_file(data); !aside) {
        return aside;
    }
    // If the start fails again, the probes run afresh and explain what is still in the way.
    return start_service_explained(env.tools, data, settings->port);
}

} // namespace tarvik
