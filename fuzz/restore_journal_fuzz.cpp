// The restore's journal as the program finds it at its next start: a journal read is one it
// could have written, and writing it back reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/restore/restore_journal.hpp"
#include "fuzz_folder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvik;
    const auto path = restore_journal_path(fuzzing::fuzz_folder());
    fuzzing::write_bytes(path, std::string_view(reinterpret_cast<const char*>(data), size));
    auto read = read_restore_journal(path);
    if (!read || !*read) {
        return 0;
    }
    if ((*read)->data_dir.empty() || (*read)->kept.empty() ||
        !write_restore_journal(path, **read)) {
        std::abort();
    }
    auto again = read_restore_journal(path);
    if (!again || !*again || **again != **read) {
        std::abort();
    }
    return 0;
}
