// What the core needs from the operating system. One implementation per OS lives in
// posix/ and win32/; nothing else in the program includes an OS header.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/local_time.hpp"
#include "base/result.hpp"

namespace tarvik::platform {

namespace fs = std::filesystem;

// --- environment -----------------------------------------------------------------------

// The variable's value as UTF-8, or nothing when unset or not valid Unicode.
std::optional<std::string> get_env(const std::string& name);

// The folder used when ProgramData is unset: "C:\ProgramData" on Windows, "/var/lib" elsewhere.
fs::path default_program_data();

// The running program's own file, when the system can tell.
std::optional<fs::path> executable_path();

// The account that grant_folder_access gives a folder to, in the form icacls takes: on
// Windows "*" and the SID of this process's user (the SID that initdb and pg_ctl keep in
// their restricted token), elsewhere the USERNAME variable. Nothing when unknown.
std::optional<std::string> folder_grant_account();

// The same existing path spelled in ASCII where the system can (its short 8.3 form on
// Windows, when the path holds other letters), else the path unchanged. PostgreSQL's tools
// for Windows pass their own folder on in the ANSI code page: initdb fails with "invalid byte
// sequence for encoding" when that folder's name holds a letter outside ASCII.
fs::path ascii_path(const fs::path& path);

// The device that takes any writes and keeps nothing: "/dev/null", on Windows "NUL".
std::string null_device();

// --- errors ----------------------------------------------------------------------------

// The system's description of an error: its message, then " (os error N)".
std::string os_error_text(int code);
// The same for an error code from the standard library (system or generic category).
std::string error_text(const std::error_code& ec);
// The description of the calling thread's last system error.
std::string last_error_text();

// --- processes -------------------------------------------------------------------------

using EnvAdditions = std::vector<std::pair<std::string, std::string>>;

// Where a program given by bare name ("sc.exe", "netsh.exe") is taken from: on Windows the
// system folder (GetSystemDirectoryW) alone, elsewhere the absolute folders of PATH in order,
// never the working folder (an empty or relative PATH entry is skipped). A name that holds
// a folder separator is returned unchanged. Failure: the system's description of "not found".
Result<fs::path> find_program(const std::string& program);

struct ProcessSpec {
    std::string program;           // full path, or a bare name found by find_program
    std::vector<std::string> args; // each reaches the program as exactly one argument
    EnvAdditions env;              // set on top of the inherited environment
    fs::path out_file;             // standard output goes here (created or truncated)
    fs::path err_file;             // standard error goes here
    // How long the program may run; it is ended when that has passed. None: no limit.
    std::optional<std::chrono::milliseconds> time_limit;
};

// The failure text of a run that was ended at its time limit.
inline std::string time_limit_text(const std::string& program, std::chrono::milliseconds limit) {
    auto ms = limit.count();
    std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds"
                                      : std::to_string(ms) + " milliseconds";
    return program + " did not finish within " + span + " and was ended";
}

// Starts the program hidden, with standard input from the null device, and waits for its
// own process to end (not for the output files to be closed by any process it left behind).
// Returns the exit code, or the runner's failure text:
//   "could not open " + file + ": " + error   (an output file cannot be created)
//   "could not run " + program + ": " + error (the program cannot be started or waited for)
//   time_limit_text                           (the time limit passed; the program was ended,
//                                              on POSIX with the processes it started)
Result<int> run_process(const ProcessSpec& process);

// --- long-lived child processes ------------------------------------------------------

using Deadline = std::chrono::steady_clock::time_point;

// What one read from a session gave: bytes, the end of its output, or nothing in time.
struct SessionRead {
    enum class Kind { Data, Ended, TimedOut };
    Kind kind = Kind::Data;
    std::string bytes; // Data only
};

// A program started hidden that keeps running beside this one. This side writes its standard
// input and reads its standard output and error output, which share one channel in the order
// the program wrote them. One thread at a time.
class ChildSession {
  public:
    // Closes the program's input and gives it up to a second to end on its own before ending
    // it; the process is always waited for.
    virtual ~ChildSession() = default;
    // Writes all the bytes to the program's input, waiting until the deadline at most.
    // Failure: "timed out", or the system's description of the error.
    virtual Status write(const std::string& bytes, Deadline deadline) = 0;
    // Waits until the program has written something, has closed its output (it ended) or
    // the deadline has passed. Failure: the system's description of the error.
    virtual Result<SessionRead> read(Deadline deadline) = 0;
    // Ends the program at once (it is waited for when the session goes).
    virtual void kill() = 0;
};

// How a started program shares the machine with the other programs.
enum class ProcessPriority {
    Normal,
    // After every program of normal priority, for work that must never slow the ones a
    // person waits on: on Windows the below-normal priority class, given at creation;
    // elsewhere niceness 10 and, where the system has I/O priorities (Linux), the lowest
    // level of the best-effort class. Set before the program runs its own code.
    Background,
};

// Starts the program with the same search and environment rules as run_process; nothing of
// this process reaches it but its input and output channel. Failure: "could not run " +
// program + ": " + error.
Result<std::unique_ptr<ChildSession>>
start_session(const std::string& program, const std::vector<std::string>& args,
              const EnvAdditions& env, ProcessPriority priority = ProcessPriority::Normal);

// A program started hidden whose standard input this side writes while it runs; its output
// and error output go to files (nothing here has to read them for it to move on). One thread
// at a time.
class FedProcess {
  public:
    // Ends the program if it still runs; the process is always waited for.
    virtual ~FedProcess() = default;
    // Writes the bytes to the program's input, waiting until the deadline at most: how many
    // it took (fewer than all only when the deadline passed). Failure: the system's description
    // of the error (also when the program has closed its input or ended).
    virtual Result<std::size_t> write(std::string_view bytes, Deadline deadline) = 0;
    // Closes the program's input and waits for it to end: its exit code. Failure: "timed out"
    // when it still runs at the deadline (it is left running), or the system's description.
    virtual Result<int> finish(Deadline deadline) = 0;
    // Ends the program at once (it is waited for when the object goes).
    virtual void kill() = 0;
};

// Starts the program as run_process does (same search and environment rules, output and error
// output into the files it names), with its standard input fed by this side; its time
// limit is not used, each call has its deadline. Failures as run_process's: "could not open "
// + file + ": " + error, "could not run " + program + ": " + error.
Result<std::unique_ptr<FedProcess>> start_fed_process(const ProcessSpec& process);

// A new, empty, uniquely named folder directly inside the system's temporary folder,
// readable by its owner only. Failure: the system's description of the error.
Result<fs::path> make_private_temp_dir();

// --- files -----------------------------------------------------------------------------

// A file opened for appending, shared for reading, writing and deleting by other processes.
class AppendFile {
  public:
    virtual ~AppendFile() = default;
    // Appends the bytes in one write call.
    virtual void append(const std::string& bytes) = 0;
};
std::unique_ptr<AppendFile> open_append_shared(const fs::path& path);

// Who may open a file that write_file makes. The private kinds hold also when the file
// replaces an existing one.
enum class FileAccess {
    Inherited,   // the folder's usual rights (POSIX 0644)
    ProgramOnly, // files only this elevated program reads (the settings file): POSIX 0600;
                 // Windows a protected list for SYSTEM and Administrators
    CurrentUser, // files a PostgreSQL tool reads (initdb's password file): POSIX 0600;
                 // Windows a protected list for the user's own SID alone, which initdb and
                 // pg_ctl keep in the restricted token they run under (Administrators is
                 // deny-only there)
};

// Writes the whole content, creating or truncating the file.
// Failure: the system's description of the error (without the path).
Status write_file(const fs::path& path, const std::string& content,
                  FileAccess access = FileAccess::Inherited);

// An existing folder spelled as the file system spells it: absolute, links, mapped drives
// and substituted drives resolved. Nothing when it cannot be resolved (it does not exist).
std::optional<fs::path> resolve_folder(const fs::path& folder);

// Writes a new file holding exactly `content` and flushes it to the disk. A file already at
// `path` is removed first, so the new one never takes over a stranger's access list or
// owner: a private access kind holds from the moment the file exists; Inherited gives it the
// owner and permissions of `like` when that file exists (POSIX), or what its folder gives new
// files (Windows). On failure nothing is left at `path`.
// Failure: the system's description of the error.
Status write_new_file(const fs::path& path, const std::string& content, FileAccess access,
                      const fs::path& like);

// Gives a folder this program made, and everything in it, the owner and group of `like`
// (POSIX, where only root may give files away; as another user the files stay its own) and
// leaves it to that owner alone (0700), as the server wants its data folder. A `folder` that
// is a link is refused; a link inside is given away as itself, never followed. Windows:
// nothing to do here (the access grant is icacls's). Failure: the path and the system's error.
Status give_owner_of(const fs::path& folder, const fs::path& like);

// Flushes a file's data to the disk.
Status flush_file(const fs::path& path);
// Renames `from` to `to`, replacing `to` in one step: a reader sees the old file or the new
// one. On Windows the move is written through to the disk.
Status rename_replacing(const fs::path& from, const fs::path& to);
// Makes the folder's entries (a rename into it) durable: fsync of the folder on POSIX;
// nothing is left to do on Windows, where rename_replacing writes through.
Status flush_folder(const fs::path& folder);

// --- folders the program keeps private ----------------------------------------------

// Who may use a folder that make_folder makes (and what it holds) besides the program.
enum class FolderAccess {
    // Nobody: POSIX 0700; Windows a protected list, SYSTEM and Administrators full control,
    // inherited by everything inside (the application folder).
    ProgramOnly,
    // The same; on Windows also the owner of each thing inside (OWNER RIGHTS), so that the
    // dumps the program writes into a share stay its own there (the backup folders).
    Backups,
    // The same as ProgramOnly, and on Windows also this process's user's SID, which initdb,
    // pg_ctl and the server keep in their restricted token (the data folder; the service runs
    // as SYSTEM, kept in its token too).
    Server,
};

// Makes one folder whose parent exists, with its access from the moment it exists.
// Failure: the system's description of the error (an existing folder is one).
Status make_folder(const fs::path& folder, FolderAccess access);
// Gives an existing folder that access instead of what it had: on Windows its list is
// replaced by the protected one (what it holds inherits it); on POSIX group and others lose
// reading and writing (a search bit stays, so another account may still pass through to a
// folder of its own inside, as the server's account does to its data folder).
Status make_folder_private(const fs::path& folder, FolderAccess access);
// A file the program made in a folder of that kind, closed to others the same way: POSIX
// 0600, Windows the folder kind's protected list (a far copy that landed in a share's folder
// would otherwise take the share's list).
Status make_file_private(const fs::path& file, FolderAccess access);
// Lets the account that owns `owned_by` (the server's account owns the data folder) pass
// through `folder` to a folder of its own inside, and nothing more: on POSIX, when that
// account is not the folder's owner, the folder's group becomes that account's group with
// search only (0710). Nothing to do on Windows, where passing through is never checked.
Status let_pass(const fs::path& folder, const fs::path& owned_by);
// Gives the folder to the account that owns `owned_by`, for it alone (POSIX: that owner and
// group, 0700). Nothing to do on Windows, where a folder made with FolderAccess::Server is
// the service's already.
Status hand_over(const fs::path& folder, const fs::path& owned_by);

// What a folder the program is about to use is.
struct FolderLook {
    bool exists = false;
    bool link = false;    // a symbolic link, or on Windows a junction or mount point
    bool foreign = false; // owned by another account than this process's user, the
                          // Administrators (Windows), the system or root
    std::string owner;    // the owner in the system's own form (user and group ids, a SID)
};
// Looks at the path itself, never at what a link points to.
FolderLook look_at_folder(const fs::path& folder);
// Gives the folder back to `owner` (as look_at_folder gave it).
// Failure: the system's description of the error.
Status set_owner(const fs::path& folder, const std::string& owner);

// --- the backup folders, never through a link ----------------------------------------

// Removes `path` and, when it is a folder, everything in it, never through a link: a
// symbolic link, a junction or any other reparse point is removed as the link itself and
// what it points to is left untouched. Each entry is looked at itself (lstat; on Windows its
// attributes, FILE_ATTRIBUTE_REPARSE_POINT) before the walk enters it. Nothing at `path` is
// no failure. Failure: the path that could not be removed + ": " + the system's description.
Status remove_tree(const fs::path& path);

// Fails when a folder below `top`, down to `folder` and with it, is a link or not a folder;
// `top` itself (the folder the owner chose) is not looked at, and a `folder` outside it is
// looked at alone. Failure: "<path> is a link to another place, and nothing is written
// through a link in a backup folder", or the path + ": " + the system's description.
Status refuse_links_below(const fs::path& top, const fs::path& folder);

// A file the program makes in one of its backup folders, being written.
class NewFile {
  public:
    // Closes the file (what was written stays for the caller to remove).
    virtual ~NewFile() = default;
    // Failure: the system's description of the error.
    virtual Status write(std::string_view bytes) = 0;
    // Flushes what was written to the disk and closes the file.
    virtual Status finish() = 0;
    // Whether the file's own access list holds (Windows: a volume or share that keeps no
    // access lists, FAT or some NAS shares, leaves it readable by whoever reads the share).
    // POSIX: always, the mode 0600 is given at creation.
    virtual bool kept_private() const = 0;
};

// Makes a new file at `path` for writing, exclusively and never through a link: nothing
// may be there yet (a file, a folder or a link at the path is a failure: O_CREAT | O_EXCL |
// O_NOFOLLOW; CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT), and it is private from the
// moment it exists: POSIX 0600, Windows the protected list of `access` for a file (for the
// backup folders SYSTEM, Administrators and its owner). Failure: the system's description.
Result<std::unique_ptr<NewFile>> create_new_file(const fs::path& path, FolderAccess access);

// --- other processes and the network ------------------------------------------------

// What the system says about a process id: whether a process runs under it, and when it can
// tell, the file name of its program ("postgres", "postgres.exe").
struct ProcessLook {
    bool exists = false;
    std::optional<std::string> program;
};
ProcessLook look_at_process(std::uint32_t pid);

// Whether a server could listen on the TCP port on every address of this machine, and when
// it could not, the process that holds the port where the system can tell.
struct PortUse {
    bool in_use = false;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> program;
};
PortUse tcp_port_use(std::uint16_t port);

// Whether the account that owns `owned_by` (the server's account owns its data folder) may
// create files in `folder`, asked as that account; nothing where the system cannot tell.
std::optional<bool> owner_may_write(const fs::path& folder, const fs::path& owned_by);

// Gives a folder this program made to the account that owns `owned_by` (the server's
// account owns its data folder), so the server may write in it: on POSIX, when run as root,
// its owner and group become that account's and its mode 0750; nothing to do otherwise, and
// on Windows, where the folder's access list is granted through icacls as the data folder's.
// Failure: the system's description of the error.
Status give_folder_to_owner_of(const fs::path& folder, const fs::path& owned_by);

// --- this machine on the network ------------------------------------------------------

// The machine's name as the network knows it; empty when the system does not say.
std::string machine_name();
// The IPv4 addresses of the machine's network adapters that are up, loopback left out, in
// the system's order ("192.168.1.20").
std::vector<std::string> machine_addresses();

// --- local time ------------------------------------------------------------------------

// The time in the machine's time zone.
std::optional<LocalTime> to_local_time(std::chrono::system_clock::time_point when);

// --- randomness ------------------------------------------------------------------------

// Bytes from the operating system's cryptographically secure generator.
Result<std::array<std::uint8_t, 16>> secure_random_16();

// --- who may change what the service runs -------------------------------------------

// An account other than the system's own and the administrators' that may change the file
// or folder (write it, add to it, delete it, or change its access list, as an owner may),
// by name where the system can tell; nothing when there is none. The trusted accounts are
// on Windows SYSTEM, Administrators, TrustedInstaller and this process's own user (the
// administrator who runs the program elevated), elsewhere root and this process's user. Failure:
// the path, ": " and the system's description of the error.
Result<std::optional<std::string>> who_else_may_change(const fs::path& path);

// --- start-up entry --------------------------------------------------------------------

// Makes the program start in the tray at logon for the current user: on Windows the Task
// Scheduler task "Tarvik DB Server" (this user's logon, highest privileges, the program with
// "--tray"), after which a Run value of that name under HKCU\...\Run that starts this
// program is removed; elsewhere an XDG autostart entry. Failure: the system's description of
// the error. A program that ended by a crash is started again after kRestartAfterCrash, up
// to kRestartsAfterCrash times (the task's restart settings; the autostart entry records
// them).
Status write_run_entry(const fs::path& program);
inline constexpr std::chrono::minutes kRestartAfterCrash{1};
inline constexpr int kRestartsAfterCrash = 999;

// The program the start-up entry starts; nothing when there is no entry, an empty path for
// an entry that names no program this side can read back (Wine's Task Scheduler keeps no
// actions). Failure: the system's description of the error.
Result<std::optional<fs::path>> run_entry_program();

// Takes the start-up entry away (none there is no failure). Failure: the system's
// description of the error.
Status remove_run_entry();

} // namespace tarvik::platform
