// The free space a restore needs where the server keeps its data, checked before it starts:
// a restore that fills the disk half-way would stop the server for the tills too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tarvik {

// Bytes to have free: the size of the database it replaces (the restored copy grows about as
// large), or with none, five times the dump (a dump is compressed); a fifth more on top for
// the server's own files written meanwhile.
std::uint64_t restore_space_needed(std::optional<std::uint64_t> pos_bytes,
                                   std::uint64_t dump_bytes);

// "1.5 GB": the size as the page writes it (1024 a step, one decimal).
std::string size_text(std::uint64_t bytes);

// Failure when less than `needed` is available: "There is not enough free space on the drive
// of <folder> for the restore: it needs about …, and … is free. Make room, then try again."
Status check_restore_space(std::uint64_t needed, std::uint64_t available,
                           const std::filesystem::path& data_dir);

} // namespace tarvik
