// The journal of a restore to a moment: a small file in the application folder, written whole
// before the data folder is moved aside and updated once the restored server has passed its
// checks, so a program that dies in between finishes or undoes the restore at its next start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tarvik {

enum class JournalPhase {
    Stopping, // the server is (being) stopped; nothing else was touched: it is started again
    Moving,   // the data folder is (being) moved aside; anything after this is undone
    // The server is (being) started on the restored folder: from here on it may take the
    // tills' writes, so the restore is finished, never undone.
    Started,
    Restored, // the restored server passed its checks; only the tidying up is left
};

struct RestoreJournal {
    JournalPhase phase = JournalPhase::Moving;
    std::filesystem::path data_dir;
    std::filesystem::path kept; // where the data folder was moved to
    // False when there was no data folder (the disk died): then nothing is kept and an
    // undo only deletes the half-restored folder.
    bool had_data = true;
    // What the restore staged before it stopped the server (deleted at the end); empty: none.
    std::filesystem::path staged;
    std::filesystem::path staged_wal;
    bool operator==(const RestoreJournal&) const = default;
};

// app folder + "restore-journal.json"
std::filesystem::path restore_journal_path(const std::filesystem::path& app_folder);
// Replaces the file whole (old or new after any crash), readable by its owner only.
Status write_restore_journal(const std::filesystem::path& path, const RestoreJournal& journal);
// Nothing when there is no file; a file that cannot be read is a failure (and left alone).
Result<std::optional<RestoreJournal>> read_restore_journal(const std::filesystem::path& path);
void remove_restore_journal(const std::filesystem::path& path);

} // namespace tarvik
