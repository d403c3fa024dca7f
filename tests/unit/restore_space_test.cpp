// The free space a restore checks first, and the sizes of the databases restores replaced.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/restore/restore.hpp"
#include "core/restore/restore_space.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

// The first argument is the size of pos, if known, and the second the size of the dump. A known
// 1000 gives 1000 + 200 = 1200 and the dump's 50 plays no part. Without it, five dumps of 100 make
// 500, and a fifth more makes 600. A size of 0 is a known size, so it must not fall through to the
// rule for the dump.
TEST(RestoreSpace, NeedsThePosItReplacesOrFiveDumpsAndAFifthMore) {
    EXPECT_EQ(restore_space_needed(1000, 50), 1200u);
    EXPECT_EQ(restore_space_needed(std::nullopt, 100), 600u);
    EXPECT_EQ(restore_space_needed(0, 100), 0u); // an empty pos restores an empty dump
    EXPECT_TRUE(check_restore_space(1200, 1200, "/data"));
    auto short_of = check_restore_space(3ull << 30, 300ull << 20, "/srv/pos-db");
    ASSERT_FALSE(short_of);
    EXPECT_EQ(short_of.error(), "There is not enough free space on the drive of /srv/pos-db for "
                                "the restore: it needs about 3.0 GB, and 300.0 MB is free. Make "
                                "room, then try again.");
    EXPECT_EQ(size_text(512), "512 bytes");
    EXPECT_EQ(size_text(1536), "1.5 KB");
}

// The size is the first thing asked, so a refusal here comes before the staging database exists,
// and no DROP has to clean up after it. 18000000000000000000 still fits in 64 unsigned bits, while
// a fifth more would not, so the refusal must hold at the edge of the arithmetic too.
TEST(RestoreSpace, ARestoreWithoutRoomTouchesNothing) {
    TempDir dir;
    write_text(dir / "pos-20261201T020000Z.dump", "PGDMP");
    ScriptedTools tools;
    tools.on("psql.exe", [](const ToolCall& call) -> Result<ToolOutput> {
        if (call.args.back().find("pg_database_size") != std::string::npos) {
            return output("18000000000000000000\n"); // more than any disk holds
        }
        return output("");
    });
    RestoreInputs in;
    in.pgsql_dir = dir / "pgsql";
    in.port = 7432;
    in.dump = dir / "pos-20261201T020000Z.dump";
    in.data_dir = dir.path();
    std::vector<int> steps;
    auto kept = restore_database(tools, in, [&](int step, const Status& s) {
        EXPECT_FALSE(s);
        steps.push_back(step);
    });
    ASSERT_FALSE(kept);
    EXPECT_TRUE(starts_with(kept.error(), "There is not enough free space on the drive of "))
        << kept.error();
    EXPECT_TRUE(ends_with(kept.error(), "The database pos was not changed."));
    EXPECT_EQ(kept.failure().plain, kept.error()); // the owner's sentence, one line
    EXPECT_EQ(steps, std::vector<int>{1});
    ASSERT_EQ(tools.calls().size(), 1u); // the size was asked; nothing was made or dropped
}

// Each line of the answer is a name, a bar and a size. An empty size becomes nullopt and then null
// in the JSON, not 0. The junk name is left out although its size is valid, and the newest comes
// first.
TEST(RestoreSpace, KeptDatabasesCarryTheSizeTheServerGives) {
    TempDir dir;
    ScriptedTools tools;
    Environment app{dir / "pgsql", dir / "dbserver.json", dir.path(), Settings{}, tools};
    tools.on("psql.exe", output("pos_replaced_20261201_020000|123456789\n"
                                "pos_replaced_20261214_213507|\n"
                                "pos_replaced_junk|5\n"));
    auto kept = kept_databases(app);
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ((*kept)[0].size, std::nullopt);
    EXPECT_EQ((*kept)[1].size, 123456789u);
    auto json = kept_databases_json(*kept);
    EXPECT_EQ(json.items()[0].find("size")->dump(), "null");
    EXPECT_EQ(json.items()[1].find("size")->dump(), "123456789");
}

} // namespace
