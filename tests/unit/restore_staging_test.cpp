#include <gtest/gtest.h>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/folders/archive_names.hpp"
#include "core/restore/restore_staging.hpp"

namespace tarvik {
namespace {

using testing::output;
using testing::read_file;
using testing::ScriptedTools;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// The stream may finish the newest segment between the plan and the staging: the part the
// plan named is then the whole segment, which is staged in its place.
TEST(RestoreStaging, APartTheStreamFinishedMeanwhileIsStagedAsTheWholeSegment) {
    TempDir dir;
    const fs::path local = dir / "backups";
    const fs::path far = dir / "far";
    const std::string segment = "000000010000000000000003";
    write_text(local / "base-20270115T080000Z" / "backup_label", "label");
    fs::create_directories(archive_folder(local));
    write_text(archive_folder(far) / segment, "the whole segment");

    PointInTimePlan plan;
    plan.base.place = ArchivePlace::Local;
    plan.base.path = local / "base-20270115T080000Z";
    plan.files = {{ArchivePlace::Far, segment + ".partial"}};

    ScriptedTools tools;
    tools.on("pg_verifybackup.exe", output(""));
    StagingInputs in;
    in.pgsql_dir = dir / "pgsql";
    in.local_folder = local;
    in.far_folder = far;
    in.base_target = dir / "data.restoring-x";
    in.wal_target = staged_wal_folder(local);
    std::vector<fs::path> checked;
    in.check = [&checked](const fs::path& staged, const std::optional<std::string>&) {
        checked.push_back(staged);
        return Status{};
    };
    auto staged = stage_restore(tools, in, plan);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(read_file(in.wal_target / segment), "the whole segment");
    EXPECT_EQ(checked.size(), 1u);

    // Neither the part nor the whole segment there: said in plain words.
    fs::remove(archive_folder(far) / segment);
    remove_staged(in);
    auto gone = stage_restore(tools, in, plan);
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().find("is no longer in the local or the far backup folder"),
              std::string::npos)
        << gone.error();
}

} // namespace
} // namespace tarvik
