// Between status passes, while the stream to the far folder runs: the kept session is asked
// for the stream's columns alone every kStreamFollowEvery, and "Protected up to" follows the
// stream's flush position without waiting for the next pass.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/common/settings.hpp"
#include "core/protection/protection.hpp"
#include "core/protection/wal_stream.hpp"
#include "core/server/client_count_session.hpp"

namespace tarvik {

inline constexpr std::chrono::milliseconds kStreamFollowEvery{500};

struct FollowedProtection {
    ProtectionLook look;     // the card's words for the newer moment
    ProtectedMoment reached; // the moment itself, and whether the stream reaches it
};

// One reading between passes. Nothing when the last pass did not find the stream running
// (then nothing is asked of the server), the session is busy or gone, or the reading shows
// the stream no longer reaches further than the archive.
std::optional<FollowedProtection> follow_stream_once(ClientCountSession& session, WalStream& stream,
                                                     Protection& protection,
                                                     const std::filesystem::path& pgsql_dir,
                                                     const Settings& settings);

} // namespace tarvik
