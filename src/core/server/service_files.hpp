// What the database service runs must be out of reach of everyone but the administrators:
// the service runs pg_ctl and postgres from the pgsql folder with the system's full rights.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace tarvik {

// A refusal in plain words, naming the account and the path and where to put the program
// instead, when an account other than the system's and the administrators' may change the
// program's folder (the pgsql folder's parent), the pgsql folder, its "bin" or "lib" folder,
// or a file in "bin"; also when who may change one of them cannot be told.
Status refuse_replaceable_service_files(const std::filesystem::path& pgsql_dir);

// The same check for the program itself, which the start at logon runs with the highest
// rights the user has: its folder and every file in it (the program and the libraries it
// loads from there). The refusal says that the program does not start at logon, and where to
// put it instead.
Status refuse_replaceable_program(const std::filesystem::path& program);

// "C:\Program Files\Tarvik DB Server" (from the ProgramFiles variable), "/opt/tarvik" elsewhere:
// where the program belongs, for the messages.
std::string protected_program_place();

} // namespace tarvik
