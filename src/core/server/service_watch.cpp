/*
 * Takes one reading of state and client count, trying the kept session first, then the service
 * manager, then a full count. The time of the last Running reading decides whether the session may
 * be asked first. The mutex guards that time and the clock, and is released before the session or
 * a tool is used.
 */
#include "core/server/service_watch.hpp"

namespace tarvik {

// Takes mutex_ itself, so it must not be called with that lock held. A clock that was set runs
// under the lock and must not call set_clock.
ServiceWatch::Clock::time_point ServiceWatch::now() {
    std::lock_guard lock(mutex_);
    return clock_ ? clock_() : Clock::now();
}

void ServiceWatch::set_clock(std::function<Clock::time_point()> now) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(now);
}

ServiceWatch::Reading ServiceWatch::read(ToolRunner& tools, ClientCountSession& counter,
                                         const std::filesystem::path& pgsql_dir, std::uint16_t port,
                                         std::string_view pos_password) {
    using Kind = ClientCountSession::KeptAnswer::Kind;
    bool count_timed_out = false;
    auto began = now();
    bool recent = false;
    {
        std::lock_guard lock(mutex_);
        recent = running_read_at_ && began - *running_read_at_ < kServiceRecheck;
    }
    if (recent) {
        auto kept = counter.count_kept(pgsql_dir, port, pos_password);
        if (kept.kind == Kind::Answered) {
            return {ServiceState::Running, kept.count};
        }
        // A server that does not answer in time is not asked twice in one pass.
        count_timed_out = kept.kind == Kind::TimedOut;
    }

    ServiceState state = query_service_state(tools);
    {
        std::lock_guard lock(mutex_);
        if (state == ServiceState::Running) {
            // The pass's start is stored, not the time after the query, so the minute never counts
            // from later than the reading. An answer from the kept session does not renew it.
            running_read_at_ = began;
        } else {
            running_read_at_.reset();
        }
    }
    if (state != ServiceState::Running) {
        counter.close();
        return {state, std::nullopt};
    }
    if (count_timed_out) {
        return {state, std::nullopt};
    }
    return {state, counter.count(tools, pgsql_dir, port, pos_password)};
}

} // namespace tarvik
