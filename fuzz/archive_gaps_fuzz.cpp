// The daily gap check over an archive's names and its ".history" files' text (a far folder
// others may write). The input: the oldest base backup's timeline and start (two bytes), then
// the archive's names one a line, then after a line "--" each history's text in turn (for
// timelines 2, 3, ...), separated by "--" lines too. A gap named is always a file the server
// could write.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/folders/archive_names.hpp"
#include "core/protection/archive_gaps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvik;
    if (size < 2) {
        return 0;
    }
    std::vector<BaseBackupEntry> bases;
    BaseBackupEntry base;
    base.name = "base-20270101T000000Z";
    base.stamp = std::chrono::sys_seconds(std::chrono::seconds(1798761600));
    base.start = WalName{WalFileKind::Segment, 1u + data[0] % 4u, data[1], 0};
    bases.push_back(base);

    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::vector<std::string> sections(1);
    for (std::size_t at = 0; at <= rest.size();) {
        auto end = rest.find('\n', at);
        std::string_view line = rest.substr(at, end == std::string_view::npos ? end : end - at);
        if (line == "--") {
            sections.emplace_back();
        } else {
            sections.back() += std::string(line) + "\n";
        }
        if (end == std::string_view::npos) {
            break;
        }
        at = end + 1;
    }
    std::vector<std::string> wal;
    std::string_view names = sections[0];
    for (std::size_t at = 0; at < names.size();) {
        auto end = names.find('\n', at);
        wal.emplace_back(names.substr(at, end - at));
        at = end + 1;
    }
    std::map<std::uint32_t, std::string> histories;
    for (std::size_t i = 1; i < sections.size(); ++i) {
        histories[static_cast<std::uint32_t>(i + 1)] = sections[i];
    }

    auto gap = find_archive_gap(bases, wal, histories);
    if (!gap) {
        return 0;
    }
    for (const auto& name : {gap->first_missing, gap->last_missing}) {
        auto parsed = wal_name(name);
        if (!parsed ||
            (parsed->kind != WalFileKind::Segment && parsed->kind != WalFileKind::History)) {
            std::abort();
        }
    }
    (void)archive_gap_text(*gap);
    return 0;
}
