/*
 * Turns a restore's journal into a small JSON file and back again. Writing maps the phase to a
 * word through kPhases and replaces the file whole; reading looks the word up in the same table
 * and checks the required folders before it fills a journal. A reader gets three distinct answers:
 * nothing when there is no file, a journal, or a failure naming the file. No state is held here
 * besides the file itself.
 */
#include "core/restore/restore_journal.hpp"

#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/common/file_replace.hpp"
#include "core/common/log.hpp"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

// Both directions use this table, so a new phase needs a row here: without one it would be written
// as "moving" and read back as that. The words are stored on disk, so changing one makes a journal
// written before the change fail as an unknown phase.
constexpr std::pair<JournalPhase, const char*> kPhases[] = {
    {JournalPhase::Stopping, "stopping"},
    {JournalPhase::Moving, "moving"},
    {JournalPhase::Started, "started"},
    {JournalPhase::Restored, "restored"},
};

const char* phase_word(JournalPhase phase) {
    for (const auto& [p, word] : kPhases) {
        if (p == phase) {
            return word;
        }
    }
    return "moving";
}

} // namespace

fs::path restore_journal_path(const fs::path& app_folder) {
    return app_folder / "restore-journal.json";
}

Status write_restore_journal(const fs::path& path, const RestoreJournal& journal) {
    Json doc = Json::object({{"phase", phase_word(journal.phase)},
                             {"dataDir", path_text(journal.data_dir)},
                             {"kept", path_text(journal.kept)},
                             {"hadData", journal.had_data},
                             {"staged", path_text(journal.staged)},
                             {"stagedWal", path_text(journal.staged_wal)}});
    std::error_code ec;
    // The outcome is not looked at here: if the folder is still missing, the write below fails and
    // its error is returned.
    fs::create_directories(path.parent_path(), ec);
    auto written = replace_file(path, doc.dump() + "\n", platform::FileAccess::ProgramOnly);
    if (!written) {
        return fail(path_text(path) + ": " + written.error());
    }
    return {};
}

Result<std::optional<RestoreJournal>> read_restore_journal(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return std::optional<RestoreJournal>();
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = parse_json(text.str());
    auto bad = [&](const std::string& why) {
        return fail(path_text(path) + " could not be read: " + why);
    };
    if (!doc) {
        return bad(doc.error());
    }
    const Json* phase = doc->find("phase");
    const Json* data = doc->find("dataDir");
    const Json* kept = doc->find("kept");
    // Both folders are required even when hadData is false, and an empty text counts as missing.
    // The remaining fields are optional and have fallbacks below.
    if (!phase || !data || !kept || !phase->is_string() || !data->is_string() ||
        !kept->is_string() || data->as_string().empty() || kept->as_string().empty()) {
        return bad("it lacks the phase or a folder");
    }
    // The program writes folders as UTF-8 only: other bytes would be written back as other
    // folders.
    if (!is_valid_utf8(data->as_string()) || !is_valid_utf8(kept->as_string())) {
        return bad("a folder is not UTF-8 text");
    }
    RestoreJournal out;
    // out.phase already holds Moving by default, so a word that matches no row must be noticed
    // separately or it would pass for "moving".
    bool known = false;
    for (const auto& [p, word] : kPhases) {
        if (phase->as_string() == word) {
            out.phase = p;
            known = true;
        }
    }
    if (!known) {
        return bad("unknown phase " + phase->as_string());
    }
    // A missing or non-text entry leaves the path empty, which stands for nothing staged.
    for (auto [key, into] : {std::pair{"staged", &out.staged}, {"stagedWal", &out.staged_wal}}) {
        if (const Json* value = doc->find(key); value && value->is_string()) {
            *into = path_from_text(value->as_string());
        }
    }
    const Json* had = doc->find("hadData");
    // Only an explicit false gives false. A missing entry, null or the text "false" all read as
    // true, so a damaged entry never claims that there was no data folder to keep.
    out.had_data = !had || !had->is_bool() || had->as_bool();
    out.data_dir = path_from_text(data->as_string());
    out.kept = path_from_text(kept->as_string());
    return std::optional<RestoreJournal>(out);
}

void remove_restore_journal(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    // Removing a file that does not exist sets no error, so a repeated call stays silent.
    if (ec) {
        log_warn("the restore's journal " + path_text(path) +
                 " could not be removed: " + ec.message());
    }
}

} // namespace tarvik
