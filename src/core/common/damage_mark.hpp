// The mark the integrity check leaves in the application folder while the database is
// damaged: when the damage was first seen. While it is there the keeping spares the newest
// dump and base backup taken before that moment (the ones to restore from), so backups of
// damaged data never push out the last good one.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace tarvik {

// app folder + "damage-seen-since": the Unix seconds of the first check that found damage.
std::filesystem::path damage_mark_path(const std::filesystem::path& app_folder);
// When the damage was first seen; nothing without a mark (or one that does not read).
std::optional<std::chrono::sys_seconds> damage_seen_since(const std::filesystem::path& app_folder);
// Leaves the mark (an older mark stays as it is).
Status mark_damage_seen(const std::filesystem::path& app_folder, std::chrono::sys_seconds when);
// The check found the database whole again (the owner restored it): the keeping is as usual.
void clear_damage_mark(const std::filesystem::path& app_folder);

} // namespace tarvik
