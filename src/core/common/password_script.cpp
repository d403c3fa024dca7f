/*
 * Runs SQL that carries a password through psql without putting it on a command line. The writer
 * returns the script with its private folder, and the runner keeps both until psql has ended, then
 * passes on the tool's outcome.
 */
#include "core/common/password_script.hpp"

#include "base/text.hpp"
#include "core/common/database_names.hpp"
#include "core/common/pg_client_env.hpp"
#include "platform/platform.hpp"

namespace tarvik {

Result<PasswordScript> write_password_script(std::string_view name, std::string_view statements) {
    auto folder = PrivateFolder::make();
    if (!folder) {
        return fail(folder.error());
    }
    const auto file = *folder / path_from_text(name);
    // SET governs only what follows it in the session, so it must be the first line.
    const std::string sql = "SET log_min_error_statement = panic;\n" + std::string(statements);
    if (auto written = platform::write_file(file, sql, platform::FileAccess::CurrentUser);
        !written) {
        return fail(path_text(file) + ": " + written.error());
    }
    return PasswordScript{std::move(*folder), file};
}

Status run_password_script(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                           std::uint16_t port, const std::string& superuser_password,
                           std::string_view name, std::string_view statements) {
    auto script = write_password_script(name, statements);
    if (!script) {
        return fail(script.error());
    }
    // `script` must live until the run returns: its destructor removes the folder that psql reads
    // the file from.
    return tool_outcome(
        tools.run(path_text(pg_tool_path(pgsql_dir, "psql.exe")),
                  psql_file_args(port, kSuperuser, kMaintenanceDatabase, script->file),
                  pg_client_env(superuser_password)));
}

} // namespace tarvik
