/*
 * Asks, path by path, who besides the administrators may change the programs the database service
 * runs. The paths are first gathered into one list, from the program's folder inwards, and then
 * put to platform::who_else_may_change in that order. The first path that is refused ends the
 * check, so the message names one path even when several are open.
 */
#include "core/server/service_files.hpp"

#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// A folder only administrators can change, for the message.
std::string protected_place() {
    if (auto program_files = platform::get_env("ProgramFiles");
        program_files && !program_files->empty()) {
        return path_text(path_from_text(*program_files) / "Tarvik DB Server");
    }
    return "/opt/tarvik";
}

} // namespace

Status refuse_replaceable_service_files(const fs::path& pgsql_dir) {
    // A path with a trailing separator has no file name, so "x/pgsql/" becomes "x/pgsql" here.
    // Without this, parent_path() below would give "x/pgsql" again and the program's folder "x"
    // would go unchecked.
    const fs::path pgsql = pgsql_dir.has_filename() ? pgsql_dir : pgsql_dir.parent_path();
    std::vector<fs::path> checked = {pgsql.parent_path(), pgsql, pgsql / "bin"};
    std::error_code ec;
    if (fs::is_directory(pgsql / "lib", ec)) {
        checked.push_back(pgsql / "lib");
    }
    for (fs::directory_iterator it(pgsql / "bin", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            checked.push_back(it->path());
        }
    }
    const std::string move_it =
        " Copy the program's folder, with its pgsql folder, into a folder only administrators "
        "can change, such as " +
        protected_place() +
        ", and start the program from there (a copy takes that folder's protection; a folder "
        "moved there keeps the rights it had).";
    for (const auto& path : checked) {
        auto who = platform::who_else_may_change(path);
        if (!who) {
            // What is not there cannot be swapped; whoever could make it may change its parent.
            if (std::error_code missing; !fs::exists(path, missing)) {
                continue;
            }
            return fail("Who may change the programs the database service runs cannot be told (" +
                        who.error() + ")." + move_it);
        }
        // The Result holds an optional account name; an empty one lets the loop go on to the next
        // path.
        if (*who) {
            return fail(path_text(path) + " can be changed by " + **who +
                        ", not only by administrators. Whoever can change it could replace the "
                        "programs the database service runs with full rights." +
                        move_it);
        }
    }
    return {};
}

} // namespace tarvik
