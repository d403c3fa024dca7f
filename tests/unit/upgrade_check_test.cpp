/*
 * Checks the choice between copying and linking a cluster for an upgrade, and the folder name the
 * new cluster gets.
 */
#include "core/server/upgrade_check.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace tarvik;

TEST(UpgradeMode, CopyWhenTheDiskHoldsASecondCopyWithATenthToSpare) {
    constexpr auto kMax = std::numeric_limits<std::uintmax_t>::max();
    struct Case {
        std::uintmax_t data, free;
        UpgradeMode want;
    };
    // 1000 bytes need 1000 + 100 = 1100 free, so 1099 means link. With kMax the added tenth would
    // overflow, and a wrapped sum must not pass as copy.
    for (const Case& c : {Case{1000, 1100, UpgradeMode::copy}, Case{1000, 1099, UpgradeMode::link},
                          Case{1000, 5000, UpgradeMode::copy}, Case{1000, 0, UpgradeMode::link},
                          Case{0, 0, UpgradeMode::copy}, Case{kMax, kMax, UpgradeMode::link}}) {
        EXPECT_EQ(choose_upgrade_mode(c.data, c.free), c.want) << c.data << " " << c.free;
    }
}

TEST(UpgradeCheckFolder, TheNewClusterSitsBesideTheOld) {
    EXPECT_EQ(new_cluster_folder("/srv/Tarvik/pos-db", 17),
              std::filesystem::path("/srv/Tarvik/pos-db.new-17"));
    // A trailing slash leaves the path's last part empty; the result must still be a sibling, not
    // a child.
    EXPECT_EQ(new_cluster_folder("/srv/Tarvik/pos-db/", 17),
              std::filesystem::path("/srv/Tarvik/pos-db.new-17"));
}
