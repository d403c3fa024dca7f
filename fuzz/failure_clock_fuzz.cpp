// The records kept in the application folder across restarts: since when archiving fails
// and the archive's gap. A time read can always be shown through the system clock and is
// written back the same; the gap is read as its trimmed text.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "core/protection/archive_check.hpp"
#include "core/protection/failure_clock.hpp"
#include "fuzz_folder.hpp"

namespace {

void check(std::chrono::sys_seconds stamp) {
    auto when = std::chrono::system_clock::time_point(stamp);
    if (std::chrono::floor<std::chrono::seconds>(when) != stamp) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvik;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto& folder = fuzzing::fuzz_folder();
    fuzzing::write_bytes(folder / kFailingSinceRecord, text);
    if (auto noted = read_failing_since(folder)) {
        check(noted->since);
        if (noted->after_success) {
            check(*noted->after_success);
        }
        note_failing_since(folder, *noted);
        if (read_failing_since(folder) != noted) {
            std::abort();
        }
    }
    fuzzing::write_bytes(folder / kArchiveGapRecord, text);
    ArchiveCheck archive_check;
    auto gap = archive_check.gap(folder);
    if (gap.value_or("") != trim(text)) {
        std::abort();
    }
    return 0;
}
