// The program's own restore_command: "<program> --fetch-wal <folder>... <file> <target>",
// run by the server for each file of the archive it replays. The folders come as the hex of
// their UTF-8, so the command holds only ASCII whatever the folders are called (the server
// passes it to the shell in the system's ANSI code page, which cannot carry every letter).
// The file is taken from the first folder that holds it whole; a segment found in none is
// taken from the newest part pg_receivewal streamed ("<segment>.partial"), as PostgreSQL's
// documentation says such a part is used.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tarvik {

inline constexpr std::string_view kFetchWalSwitch = "--fetch-wal";

// What the server gets back from the mode. An exit below 126 tells it the file is not
// there, and recovery ends with what it has replayed; from 126 on the server stops with the
// mode's words in its log, so a file that is there but could not be copied never cuts the
// replay short unseen.
enum class FetchOutcome : int { Copied = 0, NotThere = 1, Failed = 126 };

struct FetchRequest {
    std::vector<std::filesystem::path> folders; // in the order they are asked
    std::string file;                           // a name exactly as the server writes them
    std::filesystem::path target;               // where the server wants it (%p)
};

// Lower-case hex of the bytes, and back (nothing for text that is not hex pairs).
std::string hex_text(std::string_view bytes);
std::optional<std::string> from_hex_text(std::string_view hex);

// Whether the server can start `program` from its restore_command: the server hands the
// command to the shell in the ANSI code page, so the program's path must have an ASCII
// spelling (its own, or the short form the system keeps). Failure: what to do, in plain words.
Status check_fetch_program(const std::filesystem::path& program);

// The restore_command that runs `program` in the mode for the folders (in order).
std::string fetch_wal_command(const std::filesystem::path& program,
                              const std::vector<std::filesystem::path>& folders);

// The mode's arguments (those after the switch): one or more folders, the file, the target.
// Refuses a file that is not a WAL segment, timeline history or backup file name.
Result<FetchRequest> parse_fetch_request(const std::vector<std::string>& args);

// The files that could serve the request, in the order they are tried: the file in each
// folder, then for a segment its streamed part in each folder.
std::vector<std::filesystem::path> fetch_candidates(const FetchRequest& request);

// Copies the first candidate there is to the target, through a temporary name beside it,
// flushed and renamed. `message` says what failed (no secret: names of files only).
FetchOutcome fetch_wal(const FetchRequest& request, std::string& message);

// The whole mode: the arguments after the switch; the exit code for the process. Writes
// its one line of failure to standard error (the server puts it in its log).
int run_fetch_wal_mode(const std::vector<std::string>& args);

// Whether the program was started in the mode: its first argument is the switch.
bool is_fetch_wal_mode(const std::vector<std::string>& args);

} // namespace tarvik
