/*
 * Runs pg_amcheck over one database, turns its exit and its words into a finding, and records the
 * finding for the installed server's pos. check_integrity takes the login and the time limit from
 * the settings and the database's size, run_amcheck starts the tool, and damaged_relations reads
 * the names out of its output. When there is damage the mark is written before the backup to
 * restore from is chosen, because the choice depends on the time the mark holds. run_amcheck and
 * amcheck_limit touch neither mark nor record, so the restore test can use them on its copy.
 */
#include "core/integrity/integrity_check.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "core/common/damage_mark.hpp"
#include "core/common/database_names.hpp"
#include "core/common/log.hpp"
#include "core/common/pg_client_env.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/folders/backup_limits.hpp"
#include "core/protection/keeping.hpp"

namespace tarvik {
namespace {

// pg_amcheck's exit status when it found corruption (1 is a failure of its own).
constexpr std::string_view kRelationLeads[] = {"heap table \"", "btree index \""};

// The newest dump or base backup on this machine stamped before `seen`: the one to restore
// from, by its file name.
std::optional<std::string> newest_before(const std::filesystem::path& local,
                                         std::chrono::sys_seconds seen) {
    // Both loops look at the whole list and keep the latest stamp, so the order of the lists does
    // not matter. A backup stamped in the very second of `seen` is left out.
    std::optional<std::pair<std::chrono::sys_seconds, std::string>> best;
    for (const auto& dump : list_dumps(local)) {
        auto stamp = dump_stamp(path_text(dump.filename()));
        // A dump whose name gives no stamp is passed over, since it can't be placed before or
        // after the damage.
        if (stamp && *stamp < seen && (!best || *stamp >= best->first)) {
            best = {*stamp, path_text(dump.filename())};
        }
    }
    for (const auto& base : list_base_backups(local)) {
        // A base backup restores to a moment: it wins over a dump of the same run.
        if (base.stamp < seen && (!best || base.stamp >= best->first)) {
            best = {base.stamp, base.name};
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return best->second;
}

} // namespace

// With db "pos" the line `heap table "pos.public.items":` gives "public.items". The lead has to
// open the line, and a name without the database's prefix is kept as it stands. A relation named
// on several lines is listed once, at its first place.
std::vector<std::string> damaged_relations(std::string_view output, std::string_view db) {
    std::vector<std::string> names;
    for (const auto& line : split_lines(output)) {
        for (auto lead : kRelationLeads) {
            if (!starts_with(line, lead)) {
                continue;
            }
            auto rest = std::string_view(line).substr(lead.size());
            auto end = rest.find('"');
            if (end == std::string_view::npos) {
                continue;
            }
            std::string name(rest.substr(0, end));
            std::string prefix = std::string(db) + ".";
            if (starts_with(name, prefix)) {
                name = name.substr(prefix.size());
            }
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(name);
            }
        }
    }
    return names;
}

// The division drops the remainder: 120 MB is two full steps, so 32 minutes. An unknown size gets
// 150 minutes, as much as a database of 6000 MB.
std::chrono::milliseconds amcheck_limit(std::optional<std::uint64_t> bytes) {
    constexpr std::uint64_t kStep = 50ull * 1024 * 1024;
    auto minutes = 30 + (bytes ? *bytes / kStep : 120);
    return std::chrono::minutes(minutes);
}

Result<AmcheckFinding> run_amcheck(ToolRunner& tools, const AmcheckInputs& in) {
    std::vector<std::string> args =
        local_login_args(in.port, kSuperuser, "", {"--install-missing"});
    if (in.heapallindexed) {
        args.push_back("--heapallindexed");
    }
    args.push_back(in.database);
    auto run = tools.run_below_normal(path_text(in.pg_amcheck), args, pg_client_env(in.password),
                                      {in.limit, in.stop});
    if (!run) {
        return fail(run.error());
    }
    AmcheckFinding finding;
    finding.words = trim(trim(run->out) + "\n" + trim(run->err));
    finding.relations = damaged_relations(run->out, in.database);
    // Damage is looked for only after a run that did not end well.
    if (run->ok) {
        return finding;
    }
    // A failed run counts as damage only on evidence: a relation named in the output, or "invalid
    // page" on either stream. Without either, as when the connection fails, it is an error, so a
    // check that could not be made is not taken for a damaged database.
    finding.damaged = !finding.relations.empty() ||
                      run->out.find("invalid page") != std::string::npos ||
                      run->err.find("invalid page") != std::string::npos;
    if (!finding.damaged) {
        return fail(tool_failure_text(*run));
    }
    return finding;
}

Result<CheckRecord> check_integrity(Environment& env, bool heapallindexed,
                                    std::chrono::system_clock::time_point now) {
    auto settings = env.copy_settled_settings();
    if (!settings) {
        return fail(std::string(kNotInstalled));
    }
    AmcheckInputs in;
    in.pg_amcheck = pg_tool_path(env.pgsql_dir, "pg_amcheck.exe");
    in.port = settings->port;
    in.password = settings->superuser_password;
    in.database = std::string(kPosDatabase);
    in.heapallindexed = heapallindexed;
    in.limit = amcheck_limit(pos_database_size(env.tools, pg_tool_path(env.pgsql_dir, "psql.exe"),
                                               settings->port, settings->superuser_password));
    auto found = run_amcheck(env.tools, in);
    // Returns before the mark and the record are touched, so what the last completed check found
    // still stands.
    if (!found) {
        log_warn("the integrity check could not be made: " + found.error());
        return fail(found.error());
    }
    const auto app = env.app_folder();
    CheckRecord record;
    record.at = std::chrono::floor<std::chrono::seconds>(now);
    record.damaged = found->damaged;
    record.relations = found->relations;
    record.words = found->words;
    if (found->damaged) {
        if (auto marked = mark_damage_seen(app, record.at); !marked) {
            log_warn("the damage mark could not be written: " + marked.error());
        }
        // If no mark can be read back, this check's own time is the limit for the choice of
        // backup.
        auto seen = damage_seen_since(app).value_or(record.at);
        record.restore_from =
            newest_before(local_backup_folder(path_from_text(settings->data_dir)), seen);
        log_warn("the integrity check found damage in pos: " + found->words);
    } else {
        clear_damage_mark(app);
        log_info("the integrity check found pos whole");
    }
    // A failed write is only logged; the caller still gets the finding.
    if (auto written = write_check_record(app, record); !written) {
        log_warn("the integrity check's record could not be written: " + written.error());
    }
    return record;
}

} // namespace tarvik
