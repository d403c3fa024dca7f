// The removal of a tree never goes through a link: the walk against a scripted side that
// answers "a link" where a real folder would stand (as a junction is on Windows), and the
// system's own remove_tree against real links.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "platform/platform.hpp"
#include "platform/tree_walk.hpp"

using namespace tarvik;
using namespace tarvik::platform;
using namespace tarvik::testing;

namespace {

// A tree held in memory; every call is written down.
class ScriptedTree final : public TreeSide {
  public:
    std::map<std::string, EntryKind> kinds; // path text -> what it is itself
    std::set<std::string> refuse;           // removals that fail
    std::vector<std::string> listed;
    std::vector<std::string> removed;

    Result<EntryKind> kind_of(const fs::path& path) override {
        auto found = kinds.find(path.generic_string());
        return found == kinds.end() ? EntryKind::Missing : found->second;
    }

    Result<std::vector<TreeEntry>> entries(const fs::path& folder) override {
        const std::string prefix = folder.generic_string() + "/";
        listed.push_back(folder.generic_string());
        std::vector<TreeEntry> out;
        for (const auto& [path, kind] : kinds) {
            if (path.starts_with(prefix) && path.find('/', prefix.size()) == std::string::npos) {
                out.push_back({fs::path(path), kind});
            }
        }
        return out;
    }

    Status remove_entry(const fs::path& path, EntryKind kind) override {
        return gone(path, kind == EntryKind::FolderLink ? "link-folder " : "entry ");
    }

    Status remove_folder(const fs::path& folder) override { return gone(folder, "folder "); }

  private:
    Status gone(const fs::path& path, const std::string& how) {
        if (refuse.count(path.generic_string()) != 0) {
            return fail("Access is denied.");
        }
        removed.push_back(how + path.generic_string());
        kinds.erase(path.generic_string());
        return {};
    }
};

TEST(RemoveTreeWalk, ALinkIsRemovedAsItselfAndNeverEntered) {
    ScriptedTree tree;
    // base-x holds a file, a folder with a file, and "x": a junction to the data folder.
    tree.kinds = {
        {"far/base-x", EntryKind::Folder},
        {"far/base-x/backup_label", EntryKind::File},
        {"far/base-x/global", EntryKind::Folder},
        {"far/base-x/global/pg_control", EntryKind::File},
        {"far/base-x/x", EntryKind::FolderLink},
        {"far/base-x/x/PG_VERSION", EntryKind::File}, // what the junction points to
        {"far/base-x/f", EntryKind::FileLink},
    };
    ASSERT_TRUE(remove_tree_with(tree, "far/base-x"));
    EXPECT_EQ(tree.listed, (std::vector<std::string>{"far/base-x", "far/base-x/global"}));
    EXPECT_EQ(tree.removed, (std::vector<std::string>{
                                "entry far/base-x/backup_label", "entry far/base-x/f",
                                "entry far/base-x/global/pg_control", "folder far/base-x/global",
                                "link-folder far/base-x/x", "folder far/base-x"}));
    // What the link pointed to is there still.
    EXPECT_EQ(tree.kinds.count("far/base-x/x/PG_VERSION"), 1u);
}

TEST(RemoveTreeWalk, ALinkAtTheTopIsRemovedAloneAndNothingIsNoFailure) {
    ScriptedTree tree;
    tree.kinds = {{"far/base-x.part", EntryKind::FolderLink},
                  {"far/base-x.part/PG_VERSION", EntryKind::File}};
    ASSERT_TRUE(remove_tree_with(tree, "far/base-x.part"));
    EXPECT_TRUE(tree.listed.empty());
    EXPECT_EQ(tree.removed, (std::vector<std::string>{"link-folder far/base-x.part"}));
    EXPECT_TRUE(remove_tree_with(tree, "far/nothing"));
}

TEST(RemoveTreeWalk, AFailureNamesThePathAndStopsBeforeTheFolderAboveIt) {
    ScriptedTree tree;
    tree.kinds = {{"k", EntryKind::Folder}, {"k/a", EntryKind::File}};
    tree.refuse = {"k/a"};
    auto removed = remove_tree_with(tree, "k");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), path_text(fs::path("k/a")) + ": Access is denied.");
    EXPECT_EQ(tree.kinds.count("k"), 1u);
}

TEST(RemoveTreeWalk, TheFoldersBelowTheBackupFolderAreLookedAtTopDown) {
    const fs::path far = fs::path("share") / "pos";
    EXPECT_EQ(folders_below(far, far / "base-x.part" / "global"),
              (std::vector<fs::path>{far / "base-x.part", far / "base-x.part" / "global"}));
    EXPECT_TRUE(folders_below(far, far).empty());
    EXPECT_EQ(folders_below(far, fs::path("elsewhere")), (std::vector<fs::path>{"elsewhere"}));
}

#ifndef _WIN32
// A symbolic link to a folder with files, inside the tree and at its top: the links go, what
// they point to stays byte for byte.
TEST(RemoveTree, ASymbolicLinkIsRemovedAsALinkItsTargetUntouched) {
    TempDir dir;
    const fs::path data = dir / "pos-db";
    fs::create_directories(data / "base");
    write_text(data / "PG_VERSION", "15\n");
    write_text(data / "base" / "1", "rows");
    const fs::path tree = dir / "far" / "base-20000101T000000Z";
    fs::create_directories(tree / "global");
    write_text(tree / "global" / "pg_control", "control");
    fs::create_directory_symlink(data, tree / "x");
    fs::create_symlink(data / "PG_VERSION", tree / "global" / "v");
    fs::create_directory_symlink(data, dir / "far" / "top-link");

    ASSERT_TRUE(remove_tree(tree));
    ASSERT_TRUE(remove_tree(dir / "far" / "top-link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "far" / "top-link")));
    EXPECT_EQ(read_file(data / "PG_VERSION"), "15\n");
    EXPECT_EQ(read_file(data / "base" / "1"), "rows");
    EXPECT_TRUE(remove_tree(dir / "far" / "nothing"));
}
#endif

} // namespace
