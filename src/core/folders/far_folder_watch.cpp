#include "core/folders/far_folder_watch.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tarvik {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct FarFolderWatch::Shared {
    Reader reader;
    std::mutex mutex;
    std::condition_variable done;
    fs::path folder; // the folder the readings below are of
    std::optional<FarFolderLook> last;
    std::uint64_t readings = 0;                 // readings of `folder` that have come
    std::optional<Clock::time_point> out_since; // a reading of `folder` is out
};

FarFolderWatch::FarFolderWatch(Reader reader) : shared_(std::make_shared<Shared>()) {
    shared_->reader = std::move(reader);
}

std::optional<FarFolderLook> FarFolderWatch::read(const fs::path& folder,
                                                  std::chrono::milliseconds wait,
                                                  std::chrono::milliseconds gone_after) {
    std::unique_lock lock(shared_->mutex);
    if (shared_->folder != folder) {
        // Another folder (a new one was saved): nothing read of the old one counts.
        shared_->folder = folder;
        shared_->last.reset();
        shared_->out_since.reset();
    }
    auto now = Clock::now();
    if (!shared_->out_since) {
        shared_->out_since = now;
        std::thread([shared = shared_, folder] {
            FarFolderLook look = shared->reader(folder);
            std::lock_guard done(shared->mutex);
            if (shared->folder != folder) {
                return;
            }
            shared->last = std::move(look);
            ++shared->readings;
            shared->out_since.reset();
            shared->done.notify_all();
        }).detach();
    }
    auto seen = shared_->readings;
    shared_->done.wait_until(
        lock, now + wait, [&] { return shared_->folder != folder || shared_->readings != seen; });
    if (shared_->folder == folder && shared_->readings == seen && shared_->out_since &&
        Clock::now() - *shared_->out_since >= gone_after) {
        return FarFolderLook{}; // not readable: it does not answer
    }
    return shared_->last;
}

} // namespace tarvik
