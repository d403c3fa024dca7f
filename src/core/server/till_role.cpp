/*
 * Asks the server through psql, as the superuser, whether a database or the tills' role exists,
 * and creates the role when it is missing. Both questions go through one_row, which keeps a query
 * that failed apart from one that found nothing.
 */
#include "core/server/till_role.hpp"

#include "base/text.hpp"
#include "core/common/database_names.hpp"
#include "core/common/password_script.hpp"
#include "core/common/pg_client_env.hpp"

namespace tarvik {
namespace {

// One row of "SELECT 1 ..." or none.
Result<bool> one_row(ToolRunner& tools, const std::filesystem::path& pgsql_dir, std::uint16_t port,
                     const std::string& superuser_password, const std::string& query) {
    auto run = tools.run(path_text(pg_tool_path(pgsql_dir, "psql.exe")),
                         psql_args(port, kSuperuser, kMaintenanceDatabase, query),
                         pg_client_env(superuser_password));
    // A failed psql must not read as "no row": a server out of reach would then look like one
    // whose role is missing.
    if (auto outcome = tool_outcome(run); !outcome) {
        return fail(outcome.error());
    }
    return trim(run->out) == "1";
}

} // namespace

Result<bool> database_exists(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                             std::uint16_t port, const std::string& superuser_password,
                             std::string_view database) {
    return one_row(tools, pgsql_dir, port, superuser_password,
                   "SELECT 1 FROM pg_database WHERE datname = " + sql_literal(database));
}

Result<bool> make_till_role_if_missing(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                                       std::uint16_t port, const std::string& superuser_password,
                                       const std::string& pos_password) {
    auto exists = one_row(tools, pgsql_dir, port, superuser_password,
                          "SELECT 1 FROM pg_roles WHERE rolname = " + sql_literal(kPosRole));
    if (!exists) {
        return fail(exists.error());
    }
    if (*exists) {
        return false;
    }
    // Asked only once the role is known to be missing, so an empty setting does not matter while
    // the role exists.
    if (pos_password.empty()) {
        return fail("the tills' role " + std::string(kPosRole) +
                    " is missing and pos_password is empty in the settings");
    }
    // The role's name stands unquoted here, and PostgreSQL folds such names to lower case, while
    // the query above compares it exactly. The two agree only while kPosRole is a plain lower-case
    // name.
    if (auto made = run_password_script(tools, pgsql_dir, port, superuser_password, "till-role.sql",
                                        "CREATE ROLE " + std::string(kPosRole) +
                                            " LOGIN PASSWORD " + sql_literal(pos_password) + ";\n");
        !made) {
        return fail(made.error());
    }
    return true;
}

} // namespace tarvik
