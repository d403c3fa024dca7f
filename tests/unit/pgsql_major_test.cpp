/*
 * Checks how the program picks the PostgreSQL tools that fit a data folder. cluster_major() reads
 * the major from the folder's PG_VERSION, and cluster_pgsql_folder() turns it into a folder beside
 * the program: plain "pgsql" for kNewestMajor, "pgsql-" and the number for an older one. Without
 * settings or a PG_VERSION the choice falls to the newest.
 */
#include "core/common/pgsql_major.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/common/paths.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

TEST(ClusterMajor, ReadsTheMajorFromPgVersionAndRefusesAnythingElse) {
    struct Case {
        const char* name;
        // An empty string still writes the file, so a missing and an empty PG_VERSION are separate
        // cases.
        const char* content; // nullptr: no PG_VERSION
        int major;           // 0: refused
    };
    for (const Case& c : std::initializer_list<Case>{{"15", "15\n", 15},
                                                     {"17 without a line end", "17", 17},
                                                     {"CRLF", "17\r\n", 17},
                                                     {"missing", nullptr, 0},
                                                     {"empty", "", 0},
                                                     {"two-part major", "9.6\n", 0},
                                                     {"words", "fifteen\n", 0},
                                                     {"a number and more", "15 beta\n", 0}}) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, or the "missing" one would find the PG_VERSION of the case
        // before it.
        TempDir dir;
        if (c.content != nullptr) {
            write_text(dir.path() / "PG_VERSION", c.content);
        }
        auto major = cluster_major(dir.path());
        if (c.major == 0) {
            ASSERT_FALSE(major);
            // The refusal has to name the file it could not use.
            EXPECT_NE(major.error().find("PG_VERSION"), std::string::npos) << major.error();
        } else {
            ASSERT_TRUE(major) << major.error();
            EXPECT_EQ(*major, c.major);
        }
    }
}

TEST(ClusterPgsqlFolder, TheClustersMajorPicksTheFolderAndANewInstallGetsTheNewest) {
    TempDir exe;
    // Only the folder for 15 is made; "pgsql" is not, and its path is still expected below.
    fs::create_directories(exe.path() / "pgsql-15" / "bin");
    auto settings_for = [](const fs::path& data) {
        Settings s;
        s.data_dir = path_text(data);
        return s;
    };
    const fs::path newest = pgsql_folder(exe.path());
    EXPECT_EQ(newest.filename(), "pgsql");
    EXPECT_EQ(pgsql_folder_of_major(exe.path(), kNewestMajor), newest);
    EXPECT_EQ(pgsql_folder_of_major(exe.path(), 15), exe.path() / "pgsql-15");

    TempDir data;
    // Nothing installed, or no cluster in the data folder yet: the newest.
    EXPECT_EQ(cluster_pgsql_folder(exe.path(), std::nullopt), newest);
    // The data folder is set but still empty, which counts as a new install and not as an error.
    EXPECT_EQ(cluster_pgsql_folder(exe.path(), settings_for(data.path())), newest);
    write_text(data.path() / "PG_VERSION", "15\n");
    EXPECT_EQ(cluster_pgsql_folder(exe.path(), settings_for(data.path())), exe.path() / "pgsql-15");
    // Overwrites the 15: the folder follows what the file says at each call.
    write_text(data.path() / "PG_VERSION", std::to_string(kNewestMajor) + "\n");
    EXPECT_EQ(cluster_pgsql_folder(exe.path(), settings_for(data.path())), newest);

    // A cluster of a major the program lacks the folder of is named in the log, not hidden
    // behind another major's tools.
    LogCapture log;
    // 16 has to differ from kNewestMajor, whose folder carries no number, and must have no folder
    // under exe.
    write_text(data.path() / "PG_VERSION", "16\n");
    // The path comes back although nothing is there; the log alone tells of the lack.
    EXPECT_EQ(cluster_pgsql_folder(exe.path(), settings_for(data.path())), exe.path() / "pgsql-16");
    EXPECT_NE(log.text().find("PostgreSQL 16"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("missing"), std::string::npos) << log.text();
}

} // namespace
