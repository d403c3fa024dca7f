// The rows psql prints for the kept session's statement, split into the count's, the
// archiver's and the stream's fields: any bytes, a reading only when every field reads, and
// every time read can be shown through the system clock.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/server/archiver_reading.hpp"
#include "core/server/client_count_session.hpp"
#include "core/server/stream_reading.hpp"

namespace {

using namespace tarvik;

void check(const std::optional<std::chrono::sys_seconds>& stamp) {
    if (!stamp) {
        return;
    }
    auto when = std::chrono::system_clock::time_point(*stamp);
    if (std::chrono::floor<std::chrono::seconds>(when) != *stamp) {
        std::abort();
    }
}

void check(const ArchiverReading& archiver) {
    check(archiver.last_archived_time);
    check(archiver.last_failed_time);
    (void)archiver.failing();
}

void check(const StreamReading& stream) {
    if (!stream.slot_exists && (stream.active || stream.flushed || !stream.wal_status.empty())) {
        std::abort();
    }
    (void)stream.lost();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto archiver = parse_archiver_fields(text)) {
        check(*archiver);
    }
    if (auto stream = parse_stream_fields(text)) {
        check(*stream);
    }
    if (auto readings = ClientCountSession::parse_readings(text)) {
        check(readings->archiver);
        check(readings->stream);
    }
    return 0;
}
