#include <gtest/gtest.h>

#include <string>

#include "common/test_support.hpp"
#include "core/bridge/page_policy.hpp"

using namespace tarvik;

// The page carries the same policy the shells send, less what only a header can say.
TEST(PagePolicy, ThePageAndTheShellsHeaderSayTheSame) {
    const std::string page =
        tarvik::testing::read_file(std::filesystem::path(TARVIK_SOURCE_DIR) / "ui" / "index.html");
    const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                             std::string(kPagePolicyInPage) + "\">";
    EXPECT_NE(page.find(meta), std::string::npos);
    // Before any script or style sheet, so it covers them.
    EXPECT_LT(page.find(meta), page.find("<link rel=\"stylesheet\""));
    EXPECT_EQ(std::string(kPagePolicy),
              std::string(kPagePolicyInPage) + "; frame-ancestors 'none'");
}
