// The arguments the server hands the program's --fetch-wal mode (its restore_command, which
// a far folder's planted postgresql.auto.conf could also write), NUL-separated here: a
// request read names only files of the archive inside the folders given, and the folders'
// hex spelling reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "core/restore/wal_fetch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvik;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    for (std::size_t at = 0;;) {
        auto nul = input.find('\0', at);
        args.emplace_back(input.substr(at, nul == std::string_view::npos ? nul : nul - at));
        if (nul == std::string_view::npos) {
            break;
        }
        at = nul + 1;
    }
    if (auto hex = from_hex_text(input)) {
        std::string lower(input);
        for (char& c : lower) {
            c = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        if (hex_text(*hex) != lower) {
            std::abort();
        }
    }
    auto request = parse_fetch_request(args);
    if (!request) {
        return 0;
    }
    for (const auto& folder : request->folders) {
        auto text = path_text(folder);
        if (from_hex_text(hex_text(text)) != text) {
            std::abort();
        }
    }
    for (const auto& candidate : fetch_candidates(*request)) {
        auto name = path_text(candidate.filename());
        if (name != request->file && name != request->file + ".partial") {
            std::abort();
        }
    }
    return 0;
}
