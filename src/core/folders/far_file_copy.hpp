// Copying a file into the far folder against a deadline. A share may slow to a crawl or stop
// answering in the middle of a copy; the copy then ends with a plain reason instead of holding
// the backup run, and the next run, for ever. The deadline is checked between chunks, and the
// whole copy runs on a thread of its own that the run stops waiting for once it has passed
// (a write the system never returns from cannot be ended from outside).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/sha256.hpp"

namespace tarvik {

using CopyClock = std::chrono::steady_clock;

// Where the bytes of a copy go, one chunk at a time.
class ChunkWriter {
  public:
    virtual ~ChunkWriter() = default;
    // Failure: the system's description of the error.
    virtual Status write(std::string_view bytes) = 0;
    // Everything written reaches the file (closed); failure as for write.
    virtual Status finish() = 0;
};

// A new file at `path` in the backup folder `top`, private to the program from the moment
// it exists (POSIX 0600; Windows SYSTEM, Administrators and its owner) and made exclusively,
// never through a link: whatever is at `path` (a file, a folder, a link someone left there)
// is removed first as itself, and each folder below `top` that holds it must be a real
// folder. Failure: the system's description, or that a folder on the way is a link.
Result<std::unique_ptr<ChunkWriter>> open_file_writer(const std::filesystem::path& path,
                                                      const std::filesystem::path& top);

// A folder the program keeps inside the backup folder `top` (its wal folder): made private
// to the program when it is missing (POSIX 0700), used when it is a real folder, refused when
// it is a link (its copies and their removal would land somewhere else). Nothing of a folder
// that is there is changed. Failure: the path and the system's description, or the link.
Status own_folder_in(const std::filesystem::path& top, const std::filesystem::path& folder);

// A note for the card when a file the program made in a backup folder could not keep its own
// access list (a drive or share that keeps none): the folder's path; none when every file
// since the program started kept it.
std::optional<std::filesystem::path> open_backup_folder();

// Passes the chunks on to another writer and computes their SHA-256 and length on the way:
// what a copy wrote, as the ledger keeps it.
class HashingWriter final : public ChunkWriter {
  public:
    explicit HashingWriter(ChunkWriter& to) : to_(to) {}
    Status write(std::string_view bytes) override;
    Status finish() override { return to_.finish(); }
    // The digest of everything written (once, after the last write).
    std::string hex_digest() { return sha_.hex_digest(); }
    std::uint64_t size() const { return size_; }

  private:
    ChunkWriter& to_;
    Sha256 sha_;
    std::uint64_t size_ = 0;
};

struct CopyLimit {
    CopyClock::time_point deadline;
    std::chrono::milliseconds limit; // what the deadline allowed, for the reason's words
    std::function<CopyClock::time_point()> now = [] { return CopyClock::now(); };
    std::size_t chunk = std::size_t{1} << 20;
};

// "The copy to the backup folder took longer than 16 minutes and was stopped; …"
std::string far_copy_over_limit_text(std::chrono::milliseconds limit);

// Copies the file `from` into `to` in chunks; once the deadline has passed between two of
// them, stops with far_copy_over_limit_text. Other failures: the path read and the system's
// description, or the writer's words. What was written stays for the caller to delete.
Status copy_in_chunks(const std::filesystem::path& from, ChunkWriter& to, const CopyLimit& limit);

// Runs `job` on a thread of its own and waits for it until `deadline`. Nothing when it has
// not ended by then: the thread is left to end on its own, so `job` must own all it uses.
std::optional<Status> run_before(std::function<Status()> job, CopyClock::time_point deadline);

} // namespace tarvik
