/*
 * Works out how long a backup step may run and words its failures for the user. The database size,
 * asked of the server through psql, feeds the time limit; when the size is unknown a fixed limit
 * applies instead. After a failed run, the text functions recognise a time limit by rebuilding the
 * exact message for the same program and limit, so callers must pass the values the run itself
 * used.
 */
#include "core/folders/backup_limits.hpp"

#include <charconv>

#include "base/text.hpp"
#include "core/common/database_names.hpp"
#include "core/common/pg_client_env.hpp"

namespace tarvik {
namespace {

constexpr std::chrono::minutes kBaseLimit{15};
constexpr std::chrono::hours kUnknownSizeLimit{2};
constexpr std::uint64_t kBytesPerExtraMinute = 50ull * 1024 * 1024;

std::string minutes_text(std::chrono::milliseconds limit) {
    // Rounds up, so a limit of 90 seconds reads as 2 minutes and a short one never reads as 0.
    auto minutes = std::chrono::ceil<std::chrono::minutes>(limit).count();
    return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

} // namespace

std::chrono::milliseconds backup_step_limit(std::optional<std::uint64_t> database_bytes) {
    if (!database_bytes) {
        return kUnknownSizeLimit;
    }
    // Whole steps of 50 MiB each add a minute: 10 GiB is 10240 MiB, giving 204 extra minutes and
    // 219 in all. Below 50 MiB the base of 15 minutes stands alone.
    return kBaseLimit + std::chrono::minutes(*database_bytes / kBytesPerExtraMinute);
}

std::optional<std::uint64_t> pos_database_size(ToolRunner& tools, const std::filesystem::path& psql,
                                               std::uint16_t port, const std::string& password) {
    auto run = tools.run(path_text(psql),
                         psql_args(port, kSuperuser, kMaintenanceDatabase,
                                   "SELECT pg_database_size(" + sql_literal(kPosDatabase) + ")"),
                         pg_client_env(password), std::chrono::seconds(60));
    // An unknown size is no error for the backup: backup_step_limit turns the empty result into
    // its two-hour limit.
    if (!run || !run->ok) {
        return std::nullopt;
    }
    std::string text = trim(run->out);
    std::uint64_t bytes = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    // The entire trimmed output must be one number that fits 64 bits; a notice or other text mixed
    // in gives nothing rather than a wrong size.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::string> over_limit_text(const std::string& failure, const std::string& program,
                                           std::chrono::milliseconds limit) {
    // An exact match, not a search: with a different program name or limit, a run that timed out
    // would pass for an ordinary failure.
    if (failure != platform::time_limit_text(program, limit)) {
        return std::nullopt;
    }
    return "The backup took longer than " + minutes_text(limit) +
           " and was stopped; nothing was kept. The next backup tries again.";
}

std::optional<std::string> base_backup_over_limit_text(const std::string& failure,
                                                       const std::string& program,
                                                       std::chrono::milliseconds limit) {
    if (failure != platform::time_limit_text(program, limit)) {
        return std::nullopt;
    }
    return "The base backup took longer than " + minutes_text(limit) +
           " and was stopped; it was not kept. The next backup tries again.";
}

std::string dump_failure_text(const Result<ToolOutput>& run, const std::string& program,
                              std::chrono::seconds lock_wait, std::chrono::milliseconds limit) {
    // No result at all means the run itself failed, and the time limit is looked for only here. A
    // result that exists is judged by the tool's own words further down.
    if (!run) {
        if (auto over = over_limit_text(run.error(), program, limit)) {
            return *over + "\n" + run.error();
        }
        return run.error();
    }
    std::string words = tool_failure_text(*run);
    // pg_dump bounds its wait for each table's lock with a statement timeout.
    bool lock_wait_over = words.find("lock timeout") != std::string::npos ||
                          (words.find("statement timeout") != std::string::npos &&
                           words.find("LOCK TABLE") != std::string::npos);
    // "statement timeout" counts only together with "LOCK TABLE", since a statement can time out
    // for other reasons. The tool's own words stay below the explanation.
    if (lock_wait_over) {
        return "A till kept a table locked for more than " + std::to_string(lock_wait.count()) +
               " seconds, so the backup could not read it; nothing was kept. The next backup "
               "tries again.\n" +
               words;
    }
    return words;
}

} // namespace tarvik
