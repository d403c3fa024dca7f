// The dump's read-back with the real pg_restore.exe for Windows, fed through its input as
// pg_dump writes the file. The archive (data/random_rows.dump, pg_dump -Fc of rows of random
// bytes) holds ^Z bytes in its compressed data: an input read in text mode would end at the
// first of them, and would turn CR LF into LF.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/backup/backup_check.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

const fs::path kPgRestore = fs::path(TARVIK_BUILD_DIR) / "pgsql" / "bin" / "pg_restore.exe";
const fs::path kArchive =
    fs::path(TARVIK_SOURCE_DIR) / "tests" / "windows" / "data" / "random_rows.dump";

TEST(DumpCheckWithPgRestoreExe, ReadsTheGrowingArchiveThroughItsInputInBinaryMode) {
    const std::string archive = read_file(kArchive);
    ASSERT_NE(archive.find('\x1a'), std::string::npos);
    struct Case {
        const char* what;
        std::size_t written;
        bool passes;
    };
    const Case cases[] = {
        {"the whole archive", archive.size(), true},
        {"cut in the middle of the rows", archive.size() / 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path part = dir / "pos-20250101T020000Z.dump.part";
        DumpCheck check(system_tools(), kPgRestore, part, 60s);
        {
            // Written in pieces with pauses, as pg_dump writes, while the check follows.
            std::ofstream out(part, std::ios::binary);
            for (std::size_t at = 0; at < c.written; at += 4096) {
                out.write(archive.data() + at, static_cast<std::streamsize>(
                                                   std::min<std::size_t>(4096, c.written - at)));
                out.flush();
                Sleep(2);
            }
        }
        check.dump_ended(true);
        auto checked = check.result();
        if (c.passes) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().rfind("the new dump did not read back in full, so it was "
                                            "not kept: pg_restore: error: ",
                                            0),
                      0u)
                << checked.error();
        }
    }
}

} // namespace
