// Statements that carry a password, handed to psql in a file rather than on its command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/common/private_folder.hpp"
#include "core/common/tool_runner.hpp"

namespace tarvik {

// The file and the private folder it is in; both go when this does.
struct PasswordScript {
    PrivateFolder folder;
    std::filesystem::path file;
};

// Writes `statements` as the file `name` in a fresh folder only this user may read, after a
// line that keeps a failing statement, and the password in it, out of the server's log.
Result<PasswordScript> write_password_script(std::string_view name, std::string_view statements);

// Writes the statements as write_password_script does and runs them with psql as the
// superuser on the maintenance database; psql's failure text when they fail.
Status run_password_script(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                           std::uint16_t port, const std::string& superuser_password,
                           std::string_view name, std::string_view statements);

} // namespace tarvik
