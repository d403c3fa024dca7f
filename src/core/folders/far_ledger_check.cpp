/*
 * Both checks look up the ledger entry by the last part of the path alone and refuse when there is
 * none, before the far file is opened. A WAL file is then judged while it streams: each chunk
 * passes through a checking writer, which hashes and forwards it, so the target already holds
 * bytes when a mismatch shows. A base backup is judged by its cluster and manifest only, and
 * nothing is copied here.
 */
#include "core/folders/far_ledger_check.hpp"

#include "base/text.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Holds back the finish of the writer below until the bytes are known to be the ledger's.
class CheckedWriter final : public ChunkWriter {
  public:
    CheckedWriter(ChunkWriter& to, const LedgerWal& known, const fs::path& far_file)
        : hashing_(to), known_(known), far_file_(far_file) {}
    Status write(std::string_view bytes) override {
        // A chunk that would pass the recorded size is refused before it is forwarded: with
        // 16777216 recorded and all of it written, one more byte fails.
        if (hashing_.size() + bytes.size() > known_.size) {
            return fail(mismatch());
        }
        return hashing_.write(bytes);
    }
    Status finish() override {
        // A file that ends early is caught only here, since write() refuses just the excess.
        if (hashing_.size() != known_.size || hashing_.hex_digest() != known_.sha256) {
            return fail(mismatch());
        }
        return hashing_.finish();
    }

  private:
    std::string mismatch() const {
        return path_text(far_file_) +
               " is not the file this machine wrote to the backup folder (its content differs "
               "from the record), so it is not used";
    }
    HashingWriter hashing_;
    // Refers into the caller's ledger, which must stay unchanged during the copy.
    const LedgerWal& known_;
    fs::path far_file_;
};

} // namespace

Status copy_far_wal_checked(const FarLedger& ledger, const fs::path& far_file, ChunkWriter& to,
                            const CopyLimit& limit) {
    const LedgerWal* known = ledger.wal_file(path_text(far_file.filename()));
    if (known == nullptr) {
        return fail(path_text(far_file) +
                    " was not written by this machine (the record of the backup folder does not "
                    "name it), so it is not used");
    }
    CheckedWriter checked(to, *known, far_file);
    return copy_in_chunks(far_file, checked, limit);
}

Status check_far_base_backup(const FarLedger& ledger, const fs::path& far_base,
                             std::optional<std::uint64_t> shop) {
    const LedgerBase* known = ledger.base(path_text(far_base.filename()));
    if (known == nullptr) {
        return fail(path_text(far_base) +
                    " was not made by this machine (the record of the backup folder does not name "
                    "it), so it is not restored from");
    }
    // An unknown shop identifier refuses too, before the manifest is read.
    if (!shop || known->system_identifier != *shop) {
        return fail(path_text(far_base) + " is a backup of another database, so it is not "
                                          "restored from");
    }
    // A manifest that is missing, unreadable or over 256 MiB is refused like a differing one.
    auto sha = file_sha256(far_base / "backup_manifest", 256ull * 1024 * 1024);
    if (!sha || *sha != known->manifest_sha256) {
        return fail(path_text(far_base) +
                    " is not the base backup this machine made (its manifest differs from the "
                    "record), so it is not restored from");
    }
    return {};
}

} // namespace tarvik
