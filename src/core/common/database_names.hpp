// The names the install gives the server's superuser, the tills' role and the shop's
// database. Every tool run and statement that names one of them takes it from here.
#pragma once

#include <string_view>

namespace tarvik {

inline constexpr std::string_view kSuperuser = "postgres";
// The database psql connects to for work on other databases.
inline constexpr std::string_view kMaintenanceDatabase = "postgres";
inline constexpr std::string_view kPosRole = "tarvik_pos";
inline constexpr std::string_view kPosDatabase = "pos";

} // namespace tarvik
