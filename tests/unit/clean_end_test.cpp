// The marker of a run that has not ended by Quit: the next start says so once, with when the
// run that ended began, and the log holds it; a clean Quit leaves nothing to say.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/program/clean_end.hpp"

using namespace tarvik;
using namespace tarvik::testing;

TEST(CleanEnd, AStartAfterAnUncleanEndSaysSoOnceAndAQuitLeavesNothing) {
    TempDir app;
    const auto now = std::chrono::system_clock::now();
    EXPECT_FALSE(mark_start(app.path(), now)) << "the first start";
    EXPECT_TRUE(fs::exists(running_marker_path(app.path())));

    // Killed: the next start finds the marker.
    auto told = mark_start(app.path(), now + std::chrono::hours(1));
    ASSERT_TRUE(told);
    EXPECT_TRUE(starts_with(*told, "The program ended last time without Quit (it had started "))
        << *told;
    EXPECT_NE(told->find("nightly backup"), std::string::npos) << *told;

    mark_clean_end(app.path());
    EXPECT_FALSE(fs::exists(running_marker_path(app.path())));
    EXPECT_FALSE(mark_start(app.path(), now + std::chrono::hours(2)));

    // A marker whose content is not a time still says the run ended without Quit.
    write_text(running_marker_path(app.path()), "garbage");
    auto plain = mark_start(app.path(), now);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(starts_with(*plain, "The program ended last time without Quit: ")) << *plain;
}
