// Checks of what is taken from the far folder against the ledger, for a copy out of it (the
// restore's staging): a WAL file's bytes as they are copied, a base backup's manifest and
// cluster before its files are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "core/folders/far_file_copy.hpp"
#include "core/folders/far_ledger.hpp"

namespace tarvik {

// Copies the far WAL file `far_file` into `to` in chunks against the limit, computing its
// SHA-256 on the way; fails (after the last chunk, before `to` is finished) unless the ledger
// names the file and the bytes copied are its size and SHA-256. `to` must not be taken as
// good on failure: the caller deletes what was written.
Status copy_far_wal_checked(const FarLedger& ledger, const std::filesystem::path& far_file,
                            ChunkWriter& to, const CopyLimit& limit);

// Whether a far base backup counts: the ledger names it, its backup_manifest has the
// ledger's SHA-256, and the ledger's system identifier for it is `shop`'s. Its files are then
// checked against that manifest by pg_verifybackup.
Status check_far_base_backup(const FarLedger& ledger, const std::filesystem::path& far_base,
                             std::optional<std::uint64_t> shop);

} // namespace tarvik
