/*
 * Runs the folder helpers against real temporary directories: telling a root from an ordinary
 * folder, creating a chain of missing folders, taking those away again, and refusing a folder that
 * is a link or has another owner. The list filled by make_folders ties creation to removal,
 * because it is handed on to remove_made_folders and decides what may go. Results are checked both
 * through the returned outcome and by looking at the disk. Permission bits, links and ownership
 * are compiled for builds other than Windows, and the ownership cases need the test to run as
 * root.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/common/folder_input.hpp"
#include "core/common/owned_folders.hpp"
#include "core/common/paths.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace tarvik;
using namespace tarvik::testing;

namespace {

#ifndef _WIN32
// lstat looks at the entry itself, so a link is not followed to its target. The mask 07777 keeps
// at most 0xFFF, so the 0xFFFF returned on failure cannot equal a real mode and the comparison
// fails instead of passing by chance.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}
#endif

} // namespace

TEST(OwnedFolders, RootsOfDrivesSharesAndTheFileSystemAreTold) {
    struct Case {
        const char* path;
        bool root;
    };
    // The expected answer does not depend on a closing separator: a share is a root with or
    // without one, and "C:\pos-db\" is as little a root as "C:\pos-db". The same holds for "/srv"
    // and "/srv/" on the other platforms.
    const std::vector<Case> cases =
        kWindowsPaths ? std::vector<Case>{{"C:\\", true},
                                          {"C:", true},
                                          {"\\\\server\\share", true},
                                          {"\\\\server\\share\\", true},
                                          {"//server/share", true},
                                          {"\\\\server", true},
                                          {"\\\\?\\UNC\\server\\share", true},
                                          {"\\\\?\\C:\\", true},
                                          {"C:\\pos-db", false},
                                          {"C:\\pos-db\\", false},
                                          {"\\\\server\\share\\pos-backups", false}}
                      : std::vector<Case>{{"/", true},
                                          {"//", true},
                                          {"/srv", false},
                                          {"/srv/", false},
                                          {"/srv/pos-db", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(is_root_folder(path_from_text(c.path)), c.root) << c.path;
    }
}

TEST(OwnedFolders, EachMissingFolderIsMadeClosedAndListedAndOnlyThoseGoAgain) {
    TempDir dir;
#ifndef _WIN32
    // A umask that would leave the folders open to everyone changes nothing.
    mode_t old_mask = ::umask(0);
#endif
    std::vector<fs::path> made;
    // Appending "" gives the path a closing separator and an empty last element. The expected list
    // below has two entries, so that empty element must not be counted as a third folder.
    auto made_ok =
        make_folders(dir / "shop" / "pos db" / "", platform::FolderAccess::Server, &made);
#ifndef _WIN32
    ::umask(old_mask);
#endif
    ASSERT_TRUE(made_ok) << made_ok.error();
    // Parents come before their children in the list. Removal has to deal with "pos db" before
    // "shop" can be empty.
    EXPECT_EQ(made, (std::vector<fs::path>{dir / "shop", dir / "shop" / "pos db"}));
#ifndef _WIN32
    // With the umask at 0 during the call, nothing but the mode make_folders itself applies can
    // have closed these folders.
    EXPECT_EQ(mode_of(dir / "shop"), 0700u);
    EXPECT_EQ(mode_of(dir / "shop" / "pos db"), 0700u);
#endif
    // An existing folder is not made again, nor listed.
    std::vector<fs::path> again;
    ASSERT_TRUE(make_folders(dir / "shop" / "pos db", platform::FolderAccess::Server, &again));
    EXPECT_TRUE(again.empty());

    // What the run put in its deepest folder goes with it; what somebody else put in a
    // folder above stays, and so does that folder.
    write_text(dir / "shop" / "pos db" / "PG_VERSION", "15\n");
    write_text(dir / "shop" / "till-list.txt", "someone else's");
    // The result is empty even though "shop" stays behind, so a folder kept for somebody else's
    // file is not reported as a failure.
    EXPECT_TRUE(remove_made_folders(made).empty());
    EXPECT_EQ(folder_names(dir / "shop"), std::vector<std::string>{"till-list.txt"});
    fs::remove(dir / "shop" / "till-list.txt");
    // The same list is used a second time. "pos db" is already gone by now, which must not count
    // as an error, and "shop" is empty at last and can go.
    EXPECT_TRUE(remove_made_folders(made).empty());
    EXPECT_FALSE(fs::exists(dir / "shop"));
}

TEST(OwnedFolders, AChainThatCannotBeMadeNamesTheFolderAndListsWhatWasMade) {
    TempDir dir;
    write_text(dir / "share", "a file where a folder should be");
    std::vector<fs::path> made;
    auto outcome = make_folders(dir / "share" / "backups", platform::FolderAccess::Backups, &made);
    ASSERT_FALSE(outcome);
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    // The folder named is the one asked for, "share/backups", not the file that stands in the way.
    EXPECT_EQ(outcome.error().rfind(path_text(dir / "share" / "backups") + ": ", 0), 0u)
        << outcome.error();
    EXPECT_TRUE(made.empty());
    if constexpr (kWindowsPaths) {
        // A drive that is not there is never made, nor listed to be removed later.
        auto missing =
            make_folders(path_from_text("Q:\\pos-db\\data"), platform::FolderAccess::Server, &made);
        // Where a Q drive does exist the call may succeed, so the expectations apply just where
        // its root is absent. The list is still empty from the first part of the test and must
        // stay so.
        if (!fs::exists(path_from_text("Q:\\"))) {
            EXPECT_FALSE(missing);
            EXPECT_TRUE(made.empty());
        }
    }
}

#ifndef _WIN32
TEST(BorrowedFolders, ALinkOrAnotherAccountsFolderIsRefusedWithAPlainReason) {
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    fs::create_directories(dir / "theirs");
    // Giving a folder to another account takes root rights, so the cases about ownership are added
    // further down only when this is true.
    const bool root = ::geteuid() == 0;
    if (root) {
        // The id merely has to differ from that of the account running the test, which is root
        // here.
        ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    }
    const std::string link = path_text(dir / "link");
    const std::string theirs = path_text(dir / "theirs");
    // Both endings start with a space so that they can follow the path directly. For a local
    // backup the path is set off by commas, which is why those cases put "," in between.
    const std::string linked = " is a link to another folder (a symbolic link or a junction). "
                               "Choose the folder itself, or a new one.";
    const std::string owned = " belongs to another account, which could open it to anyone. "
                              "Choose a folder of your own, or a new one.";
    struct Case {
        FolderKind kind;
        fs::path folder;
        std::string refusal; // empty: accepted
    };
    // A missing folder is accepted, since there is neither a link nor a foreign owner to object
    // to. The same real folder is accepted by its own name and refused through the link.
    std::vector<Case> cases = {
        {FolderKind::Data, dir / "missing", ""},
        {FolderKind::Data, dir / "real", ""},
        {FolderKind::Data, dir / "link", "The data folder " + link + linked},
        {FolderKind::Backup, dir / "link", "The backup folder " + link + linked},
        {FolderKind::LocalBackup, dir / "link",
         "The folder for this machine's own backups, " + link + "," + linked},
    };
    if (root) {
        cases.push_back({FolderKind::Data, dir / "theirs", "The data folder " + theirs + owned});
        cases.push_back({FolderKind::LocalBackup, dir / "theirs",
                         "The folder for this machine's own backups, " + theirs + "," + owned});
        // A share's folder belongs to whoever runs the share: only a link is refused there.
        cases.push_back({FolderKind::Backup, dir / "theirs", ""});
    }
    for (const auto& c : cases) {
        auto outcome = refuse_borrowed_folder(c.kind, c.folder);
        // The error text is read for accepted folders too, so a success has to give an empty text
        // here.
        EXPECT_EQ(outcome.error(), c.refusal) << path_text(c.folder);
    }
}
#endif
