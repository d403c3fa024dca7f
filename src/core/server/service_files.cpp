/*
 * Refuses program files that an account other than the system's and the administrators' could
 * swap. Both public checks collect a list of paths, folders first and then the files in them, hand
 * it to one shared search, and turn its answer into a message that also says where to copy the
 * program. They differ in what they list and in the wording. Nothing on disk is changed and no
 * state is kept, so each call looks at the rights as they are at that moment.
 */
#include "core/server/service_files.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// The first of the paths that another account than the system's and the administrators' may
// change (with that account), nothing when there is none; a failure when who may change one
// of them cannot be told. A path that is not there is passed over: whoever could make it may
// change its parent, which is checked too.
Result<std::optional<std::pair<fs::path, std::string>>>
first_changeable(const std::vector<fs::path>& paths) {
    for (const auto& path : paths) {
        auto who = platform::who_else_may_change(path);
        if (!who) {
            // Existence is asked only after the question about rights has failed: a path that is
            // there but whose rights cannot be read must end in a failure, not be passed over.
            if (std::error_code missing; !fs::exists(path, missing)) {
                continue;
            }
            return fail(who.error());
        }
        // An empty inner value means nobody else may change this path. The first hit ends the
        // search, so the order of the list decides which path the message names.
        if (*who) {
            return std::optional<std::pair<fs::path, std::string>>(std::pair(path, **who));
        }
    }
    return std::optional<std::pair<fs::path, std::string>>();
}

// The regular files directly in the folder.
void add_files_of(const fs::path& folder, std::vector<fs::path>& paths) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            paths.push_back(it->path());
        }
    }
}

} // namespace

std::string protected_program_place() {
    // A variable that is set but empty counts as unset; joining onto it would give a relative path
    // in the message.
    if (auto program_files = platform::get_env("ProgramFiles");
        program_files && !program_files->empty()) {
        return path_text(path_from_text(*program_files) / "Tarvik DB Server");
    }
    return "/opt/tarvik";
}

Status refuse_replaceable_program(const fs::path& program) {
    const fs::path folder = program.parent_path();
    std::vector<fs::path> checked = {folder};
    // Checking the folder alone is not enough, since a file can carry looser rights than the
    // folder it lies in.
    add_files_of(folder, checked);
    const std::string move_it =
        " Copy the program's folder into a folder only administrators can change, such as " +
        protected_program_place() + ", and start the program from there.";
    auto found = first_changeable(checked);
    if (!found) {
        return fail("The program does not start by itself at logon: who may change its folder " +
                    path_text(folder) + " cannot be told (" + found.error() + ")." + move_it);
    }
    if (*found) {
        return fail("The program does not start by itself at logon: " + path_text((*found)->first) +
                    " can be changed by " + (*found)->second +
                    ", not only by administrators, and whoever can change it could run a program "
                    "of their own with your rights at your next logon." +
                    move_it);
    }
    return {};
}

Status refuse_replaceable_service_files(const fs::path& pgsql_dir) {
    // A trailing separator leaves the path without a file name: "/opt/tarvik/pgsql/" becomes
    // "/opt/tarvik/pgsql" here. Without this step the parent below would be the pgsql folder
    // itself, and the program's folder would go unchecked.
    const fs::path pgsql = pgsql_dir.has_filename() ? pgsql_dir : pgsql_dir.parent_path();
    std::vector<fs::path> checked = {pgsql.parent_path(), pgsql, pgsql / "bin"};
    std::error_code ec;
    // "lib" is listed only when it is there, and as a folder only; the files of "bin" are added
    // one by one below.
    if (fs::is_directory(pgsql / "lib", ec)) {
        checked.push_back(pgsql / "lib");
    }
    add_files_of(pgsql / "bin", checked);
    const std::string move_it =
        " Copy the program's folder, with its pgsql folder, into a folder only administrators "
        "can change, such as " +
        protected_program_place() +
        ", and start the program from there (a copy takes that folder's protection; a folder "
        "moved there keeps the rights it had).";
    auto found = first_changeable(checked);
    if (!found) {
        return fail("Who may change the programs the database service runs cannot be told (" +
                    found.error() + ")." + move_it);
    }
    if (*found) {
        return fail(path_text((*found)->first) + " can be changed by " + (*found)->second +
                    ", not only by administrators. Whoever can change it could replace the "
                    "programs the database service runs with full rights." +
                    move_it);
    }
    return {};
}

} // namespace tarvik
