#include "core/backup/backup_check.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/text.hpp"
#include "core/common/file_replace.hpp"
#include "core/common/log.hpp"
#include "core/folders/backup_limits.hpp"
#include "platform/platform.hpp"

namespace tarvik {

namespace {

constexpr std::string_view kNotChecked = "the new dump could not be checked, so it was not kept: ";
constexpr std::string_view kNotReadBack =
    "the new dump did not read back in full, so it was not kept: ";
constexpr std::string_view kDumpFailed = "pg_dump did not write the dump";

// How much of the dump goes to pg_restore at once, and how long one step of the feeding may
// wait before it looks again whether pg_dump has ended.
constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::chrono::milliseconds kStep{100};
// How long the follower waits at the end of the file for pg_dump to write more.
constexpr std::chrono::milliseconds kFollowPause{20};

Status not_checked(const std::string& why) {
    return fail(std::string(kNotChecked) + why);
}

} // namespace

DumpCheck::DumpCheck(ToolRunner& tools, const std::filesystem::path& pg_restore,
                     const std::filesystem::path& dump, ToolTimeLimit limit)
    : tools_(tools), program_(path_text(pg_restore)), dump_(dump), limit_(limit),
      started_(std::chrono::steady_clock::now()) {
    feeder_ = std::thread([this] {
        auto fed = feed();
        std::lock_guard lock(mutex_);
        fed_ = std::move(fed);
    });
}

DumpCheck::~DumpCheck() {
    stop();
}

void DumpCheck::dump_ended(bool written) {
    if (!written) {
        stop();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (state_ == DumpState::Running) {
            state_ = DumpState::Written;
            ended_ = std::chrono::steady_clock::now();
        }
    }
    changed_.notify_all();
}

void DumpCheck::stop() {
    {
        std::lock_guard lock(mutex_);
        if (state_ == DumpState::Running) {
            state_ = DumpState::Failed;
            ended_ = std::chrono::steady_clock::now();
        }
    }
    changed_.notify_all();
    if (feeder_.joinable()) {
        feeder_.join();
    }
}

Status DumpCheck::result() {
    if (feeder_.joinable()) {
        feeder_.join();
    }
    {
        std::lock_guard lock(mutex_);
        if (!fed_) {
            return fed_;
        }
    }
    // The table of contents pg_dump wrote again at its end, with the data blocks' places, is
    // the one a restore reads first; the read-back above read the first one.
    auto listed = tools_.run(program_, {"-l", path_text(dump_)}, {}, limit_);
    if (!listed && limit_) {
        if (auto over = over_limit_text(listed.error(), program_, *limit_)) {
            return fail_plain(*over + "\n" + listed.error());
        }
    }
    if (!listed) {
        return not_checked(listed.error());
    }
    if (!listed->ok) {
        return fail(std::string(kNotReadBack) + tool_failure_text(*listed));
    }
    return {};
}

DumpCheck::DumpState DumpCheck::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

platform::Deadline DumpCheck::deadline() const {
    if (!limit_) {
        return platform::Deadline::max();
    }
    std::lock_guard lock(mutex_);
    // While pg_dump runs, its own limit bounds it; the check's starts when it has ended.
    return state_ == DumpState::Running ? started_ + 2 * *limit_ : ended_ + *limit_;
}

Status DumpCheck::over_limit() const {
    auto text = platform::time_limit_text(program_, *limit_);
    return fail_plain(over_limit_text(text, program_, *limit_).value_or(text) + "\n" + text);
}

Status DumpCheck::feed() {
    auto started = tools_.start_fed(program_, {"-f", platform::null_device()}, {});
    if (!started) {
        return not_checked(started.error());
    }
    auto& restore = **started;
    if (auto fed = feed_from(restore); !fed) {
        return fed; // pg_restore is ended as it goes
    }
    for (;;) {
        auto until = deadline();
        auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            return over_limit();
        }
        auto done = restore.finish(std::min(until, now + kStep));
        if (done) {
            if (!done->ok) {
                return fail(std::string(kNotReadBack) + tool_failure_text(*done));
            }
            return {};
        }
        if (done.error() != "timed out") {
            return not_checked(done.error());
        }
        if (state() == DumpState::Failed) {
            return fail(std::string(kDumpFailed));
        }
    }
}

Status DumpCheck::feed_from(FedTool& restore) {
    std::ifstream in;
    std::streamoff read = 0;
    std::vector<char> buffer(kChunk);
    for (;;) {
        // Read before the file: once pg_dump has ended, an end of file is the dump's end.
        DumpState seen = state();
        if (seen == DumpState::Failed) {
            return fail(std::string(kDumpFailed));
        }
        if (!in.is_open()) {
            in.open(dump_, std::ios::binary);
        }
        std::streamsize got = 0;
        if (in.is_open()) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            got = in.gcount();
            if (in.bad()) {
                return not_checked("could not read " + path_text(dump_));
            }
            // At the end for now: pg_dump may write more. Seeking to where the reading stands
            // makes the next read ask the system again (some runtimes keep the end otherwise).
            read += got;
            if (!in.good()) {
                in.clear();
                in.seekg(read);
            }
        } else if (seen == DumpState::Written) {
            return not_checked("could not open " + path_text(dump_));
        }
        if (got == 0) {
            if (seen == DumpState::Written) {
                return {};
            }
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, kFollowPause, [&] { return state_ != DumpState::Running; });
            continue;
        }
        std::string_view rest(buffer.data(), static_cast<std::size_t>(got));
        while (!rest.empty()) {
            if (state() == DumpState::Failed) {
                return fail(std::string(kDumpFailed));
            }
            auto until = deadline();
            auto now = std::chrono::steady_clock::now();
            if (now >= until) {
                return over_limit();
            }
            auto took = restore.write(rest, std::min(until, now + kStep));
            if (!took) {
                // pg_restore no longer reads: it has ended, and its exit says why.
                return {};
            }
            rest.remove_prefix(*took);
        }
    }
}

void record_checked_dump(const std::filesystem::path& app_folder,
                         const std::filesystem::path& dump) {
    auto record = app_folder / path_from_text(std::string(kCheckedDumpRecord));
    auto written =
        replace_file(record, path_text(dump.filename()) + "\n", platform::FileAccess::Inherited);
    if (!written) {
        log_warn("could not record the checked dump in " + path_text(record) + ": " +
                 written.error());
    }
}

bool was_checked(const std::filesystem::path& app_folder, const std::filesystem::path& dump) {
    std::ifstream in(app_folder / path_from_text(std::string(kCheckedDumpRecord)),
                     std::ios::binary);
    if (!in) {
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return trim(text) == path_text(dump.filename());
}

} // namespace tarvik
