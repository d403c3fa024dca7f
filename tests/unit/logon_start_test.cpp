// The start at logon is only set up for a program in a folder nobody else may change. Here
// the XDG autostart entry stands for the Windows task (which tests/windows checks).
#ifndef _WIN32

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/server/logon_start.hpp"
#include "core/server/service_files.hpp"
#include "platform/platform.hpp"
#include "platform/posix/run_entry.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

// Writing and reading must be inverses: whatever desktop_exec_argument quotes, first_exec_argument
// has to return unchanged, or a program would not recognise its own entry. Input without a
// complete first argument gives nullopt, not a partial path.
TEST(LogonStart, TheEntrysProgramReadsBackAsItWasWritten) {
    // A plain path, one with a space, and two with characters that need escaping: quotes, dollar,
    // backtick, percent and backslash, then a tab and a line break, which a line-based entry file
    // cannot hold raw.
    for (const std::string program :
         {"/opt/tarvik/tarvik-dbserver", "/opt/Tarvik DB/tarvik-dbserver",
          "/x/\"quoted\" $HOME `id` 100% \\back\\slash/t", "/x/tab\there/new\nline"}) {
        // The extra argument makes the reader find where the program ends: the space in
        // "/opt/Tarvik DB" belongs to the path, the one before --tray does not.
        std::string value = platform::desktop_exec_argument(program) + " --tray";
        EXPECT_EQ(platform::first_exec_argument(value), program) << value;
    }
    EXPECT_EQ(platform::first_exec_argument("/usr/bin/plain --tray"), "/usr/bin/plain");
    EXPECT_EQ(platform::first_exec_argument("\"never closed"), std::nullopt);
    EXPECT_EQ(platform::first_exec_argument("  "), std::nullopt);
}

// Points XDG_CONFIG_HOME into a temporary folder, so entries never land in the real account's
// autostart. The variable holds for the whole process, so only one fixture may live at a time. dir
// must stay the first member, as the other paths are built from it.
struct LogonFixture {
    TempDir dir;
    fs::path folder = dir / "Tarvik DB Server";
    fs::path program = folder / "tarvik-dbserver";
    fs::path entry = dir / "config" / "autostart" / "tarvik-dbserver.desktop";

    LogonFixture() {
        set_env("XDG_CONFIG_HOME", path_text(dir / "config"));
        fs::create_directories(folder);
        // Sets the mode to exactly 0755, so the umask cannot leave the folder writable for others
        // and change what a test sees.
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
        write_text(program, "#!/bin/sh\n");
    }
    ~LogonFixture() { unset_env("XDG_CONFIG_HOME"); }
    // A failed read fails the test here; an empty result means that no program is named.
    std::optional<fs::path> named() const {
        auto program = platform::run_entry_program();
        EXPECT_TRUE(program) << program.error();
        return program ? *program : std::nullopt;
    }
};

TEST(LogonStart, AProtectedFolderGetsTheEntryAndAMovedProgramTakesItOver) {
    LogonFixture f;
    // What an older program in another folder wrote.
    fs::path older = f.dir / "older" / "tarvik-dbserver";
    // Only the entry is written. The older program never exists on disk, so its entry may be taken
    // over.
    ASSERT_TRUE(platform::write_run_entry(older));
    ASSERT_EQ(f.named(), older);

    auto started = set_up_logon_start(f.program);
    EXPECT_TRUE(started.entry);
    EXPECT_FALSE(started.note);
    EXPECT_EQ(f.named(), f.program);

    // The next start finds its own entry and leaves it as it is.
    write_text(f.entry, read_file(f.entry) + "X-Kept=yes\n");
    // A rewritten entry would lose the extra line, so its survival shows that the file was not
    // touched.
    EXPECT_TRUE(set_up_logon_start(f.program).entry);
    EXPECT_NE(read_file(f.entry).find("X-Kept=yes"), std::string::npos);
}

TEST(LogonStart, AFolderOrAFileOthersMayChangeGetsNoEntryAndANote) {
    struct Case {
        const char* what;
        bool folder_open;
        bool library_open;
    };
    // Each case gets a fresh fixture, so the mode opened in one does not carry over to the next.
    for (const Case c : {Case{"the folder o+w", true, false},
                         Case{"a library beside the program o+w", false, true}}) {
        LogonFixture f;
        fs::path library = f.folder / "libhelper.so";
        write_text(library, "");
        if (c.folder_open) {
            fs::permissions(f.folder, fs::perms::others_write, fs::perm_options::add);
        }
        if (c.library_open) {
            fs::permissions(library, fs::perms::others_write, fs::perm_options::add);
        }
        // The entry an older version wrote at every start for this very program.
        ASSERT_TRUE(platform::write_run_entry(f.program));

        auto started = set_up_logon_start(f.program);
        EXPECT_FALSE(started.entry) << c.what;
        // Refusing a new entry is not enough: the one already there would still start the program
        // at logon.
        EXPECT_FALSE(fs::exists(f.entry)) << c.what << ": the entry is still there";
        ASSERT_TRUE(started.note) << c.what;
        // The note has to name the very path that is open, not just the program's folder.
        const fs::path open = c.folder_open ? f.folder : library;
        EXPECT_EQ(*started.note,
                  "The program does not start by itself at logon: " + path_text(open) +
                      " can be changed by every account, not only by "
                      "administrators, and whoever can change it could run a "
                      "program of their own with your rights at your next logon. "
                      "Copy the program's folder into a folder only administrators "
                      "can change, such as " +
                      protected_program_place() + ", and start the program from there.")
            << c.what;
    }
}

TEST(LogonStart, AnUnprotectedProgramLeavesAProtectedOnesEntryAlone) {
    LogonFixture f;
    fs::path installed = f.dir / "installed" / "tarvik-dbserver";
    // The other program must really exist, because an entry whose program is gone is removed, as
    // the end of this test shows.
    fs::create_directories(installed.parent_path());
    write_text(installed, "");
    ASSERT_TRUE(platform::write_run_entry(installed));
    fs::permissions(f.folder, fs::perms::others_write, fs::perm_options::add);

    // False although an entry exists, since that entry is not for this program.
    EXPECT_FALSE(set_up_logon_start(f.program).entry);
    EXPECT_EQ(f.named(), installed);

    // An entry for a program that is not there any more goes.
    fs::remove(installed);
    EXPECT_FALSE(set_up_logon_start(f.program).entry);
    EXPECT_FALSE(fs::exists(f.entry));
}

} // namespace

#endif
