/*
 * Writes files into a backup folder in chunks and gives up at a deadline. open_file_writer makes
 * the new file, copy_in_chunks feeds it and calls finish after the last chunk, and a HashingWriter
 * can sit between the two. run_before bounds a job that blocks inside a single call, which the
 * checks between chunks cannot interrupt. The note about a folder that keeps no private access is
 * one process-wide variable under a mutex.
 */
#include "core/folders/far_file_copy.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// The standard streams leave the reason of a failed call in errno.
std::string stream_error_text() {
    int code = errno;
    if (code == 0) {
        return "the system gave no reason";
    }
    return platform::error_text(std::error_code(code, std::generic_category()));
}

class FileWriter final : public ChunkWriter {
  public:
    explicit FileWriter(std::unique_ptr<platform::NewFile> file) : file_(std::move(file)) {}

    Status write(std::string_view bytes) override { return file_->write(bytes); }

    Status finish() override { return file_->finish(); }

  private:
    std::unique_ptr<platform::NewFile> file_;
};

std::mutex open_folder_mutex;
std::optional<fs::path> open_folder;

// Rounded up, so a limit of 90 seconds reads as 2 minutes and a very short one does not read as 0.
std::string minutes_text(std::chrono::milliseconds limit) {
    auto minutes = std::chrono::ceil<std::chrono::minutes>(limit).count();
    return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

} // namespace

Result<std::unique_ptr<ChunkWriter>> open_file_writer(const fs::path& path, const fs::path& top) {
    // Checked before anything is removed: through a link among the parent folders, remove_tree
    // could delete something outside `top`.
    if (auto real = platform::refuse_links_below(top, path.parent_path()); !real) {
        return fail(real.error());
    }
    // Never reused, never written through: what is there goes as itself.
    if (auto cleared = platform::remove_tree(path); !cleared) {
        return fail(cleared.error());
    }
    auto file = platform::create_new_file(path, platform::FolderAccess::Backups);
    if (!file) {
        return fail(file.error());
    }
    {
        // The latest file decides: one that kept its access clears the note, but only for the same
        // folder, so success in another folder leaves it standing.
        std::lock_guard lock(open_folder_mutex);
        if (!(*file)->kept_private()) {
            open_folder = top;
        } else if (open_folder == top) {
            open_folder.reset();
        }
    }
    return std::unique_ptr<ChunkWriter>(std::make_unique<FileWriter>(std::move(*file)));
}

Status own_folder_in(const fs::path& top, const fs::path& folder) {
    if (!platform::look_at_folder(folder).exists) {
        // Made by the stream or the copy, whichever comes first; the other finds it there.
        auto made = platform::make_folder(folder, platform::FolderAccess::Backups);
        if (!made && !platform::look_at_folder(folder).exists) {
            return fail(path_text(folder) + ": " + made.error());
        }
    }
    return platform::refuse_links_below(top, folder);
}

std::optional<fs::path> open_backup_folder() {
    std::lock_guard lock(open_folder_mutex);
    return open_folder;
}

Status HashingWriter::write(std::string_view bytes) {
    sha_.update(bytes);
    size_ += bytes.size();
    return to_.write(bytes);
}

std::string far_copy_over_limit_text(std::chrono::milliseconds limit) {
    return "The copy to the backup folder took longer than " + minutes_text(limit) +
           " and was stopped: the folder answers too slowly or not at all. The backup is on "
           "this machine only; the next backup tries again.";
}

Status copy_in_chunks(const fs::path& from, ChunkWriter& to, const CopyLimit& limit) {
    errno = 0;
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        return fail(path_text(from) + ": " + stream_error_text());
    }
    // An empty buffer would read nothing and not reach the end of the file, so a chunk of 0
    // becomes 1.
    std::vector<char> buffer(std::max<std::size_t>(limit.chunk, 1));
    for (;;) {
        if (limit.now() >= limit.deadline) {
            return fail(far_copy_over_limit_text(limit.limit));
        }
        errno = 0;
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        auto got = static_cast<std::size_t>(in.gcount());
        if (in.bad()) {
            return fail(path_text(from) + ": " + stream_error_text());
        }
        // A short last read sets the end flag together with its bytes, so they are written before
        // the flag is looked at.
        if (got > 0) {
            if (auto written = to.write(std::string_view(buffer.data(), got)); !written) {
                return written;
            }
        }
        if (in.eof()) {
            break;
        }
    }
    // The last read or write may itself have run past the deadline; then the file is not finished
    // and the copy counts as failed.
    if (limit.now() >= limit.deadline) {
        return fail(far_copy_over_limit_text(limit.limit));
    }
    return to.finish();
}

// Both sides own the block that holds the result, so a job that ends after the deadline still has
// somewhere to put it when the caller has gone.
std::optional<Status> run_before(std::function<Status()> job, CopyClock::time_point deadline) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Status> result;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, job = std::move(job)] {
        // Runs without the mutex: the waiter needs it back to return at its deadline.
        Status result = job();
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(result);
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    shared->done.wait_until(lock, deadline, [&] { return shared->result.has_value(); });
    return shared->result;
}

} // namespace tarvik
