// The tills' role made again when it has gone (dropped by a till program, say), with the
// settings' password, so a restore has an owner for the database it brings back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "core/common/tool_runner.hpp"

namespace tarvik {

// Whether a database of that name exists; the failure names what psql said.
Result<bool> database_exists(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                             std::uint16_t port, const std::string& superuser_password,
                             std::string_view database);

// Makes the tills' role, able to log in with `pos_password`, when it does not exist. The
// password goes to psql in an owner-only file, never on a command line, and is never
// logged. true when the role was made.
Result<bool> make_till_role_if_missing(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                                       std::uint16_t port, const std::string& superuser_password,
                                       const std::string& pos_password);

} // namespace tarvik
