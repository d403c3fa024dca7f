/*
 * Chains three steps, each of which can end the call with nothing: the session's reading, the time
 * the stream derives from it, and the look rebuilt for that time.
 */
#include "core/protection/stream_follow.hpp"

namespace tarvik {

std::optional<FollowedProtection> follow_stream_once(ClientCountSession& session, WalStream& stream,
                                                     Protection& protection,
                                                     const std::filesystem::path& pgsql_dir,
                                                     const Settings& settings) {
    if (!stream.following()) {
        return std::nullopt;
    }
    auto reading = session.read_stream(pgsql_dir, settings.port, settings.pos_password);
    if (!reading) {
        return std::nullopt;
    }
    auto up_to = stream.follow(*reading);
    if (!up_to) {
        return std::nullopt;
    }
    FollowedProtection followed;
    auto look = protection.relook(*up_to, &followed.reached);
    // `reached` was filled through the pointer passed to relook; without `streamed` the look is
    // dropped.
    if (!look || !followed.reached.streamed) {
        return std::nullopt;
    }
    followed.look = std::move(*look);
    return followed;
}

} // namespace tarvik
