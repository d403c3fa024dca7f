// The far copy's own copy: in chunks against a deadline, and a wait that ends even when a
// write never comes back; and the status pass's reading of the far folder, which a share that
// does not answer never holds up.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/folders/far_file_copy.hpp"
#include "core/folders/far_folder_watch.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

// A share as the copy sees it: each chunk takes `per_chunk` of the injected clock, and the
// chunk numbered `fail_at` (from 1) fails.
class ScriptedShare final : public ChunkWriter {
  public:
    ScriptedShare(CopyClock::time_point& clock, CopyClock::duration per_chunk, int fail_at = 0)
        : clock_(clock), per_chunk_(per_chunk), fail_at_(fail_at) {}

    Status write(std::string_view bytes) override {
        ++chunks;
        clock_ += per_chunk_;
        if (chunks == fail_at_) {
            return fail("No space left on device (os error 28)");
        }
        written += bytes;
        return {};
    }
    Status finish() override {
        finished = true;
        return {};
    }

    int chunks = 0;
    std::string written;
    bool finished = false;

  private:
    CopyClock::time_point& clock_;
    CopyClock::duration per_chunk_;
    int fail_at_;
};

} // namespace

TEST(FarFileCopy, CopiesInChunksUntilItsDeadlineAndStopsWithAPlainReasonAfter) {
    TempDir dir;
    const std::string content(10 * 1000 + 7, 'x');
    write_text(dir / "pos.dump", content);
    struct Case {
        const char* what;
        CopyClock::duration per_chunk;
        int fail_at;
        const char* error; // empty: copied whole
        int chunks;
    };
    // 11 chunks of 1000 bytes; the limit is 60 s.
    const Case cases[] = {
        {"a quick share", 1s, 0, "", 11},
        {"the last chunk ends on the deadline", 6s, 0, "took longer than 1 minute", 10},
        {"a share that crawls", 20s, 0, "took longer than 1 minute", 3},
        {"a share that fails a write", 1s, 4, "No space left on device", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CopyClock::time_point clock{};
        ScriptedShare share(clock, c.per_chunk, c.fail_at);
        CopyLimit limit{clock + 60s, 60s, [&] { return clock; }, 1000};
        auto copied = copy_in_chunks(dir / "pos.dump", share, limit);
        EXPECT_EQ(share.chunks, c.chunks);
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(copied) << copied.error();
            EXPECT_EQ(share.written, content);
            EXPECT_TRUE(share.finished);
        } else {
            ASSERT_FALSE(copied);
            EXPECT_NE(copied.error().find(c.error), std::string::npos) << copied.error();
            EXPECT_FALSE(share.finished);
        }
    }
    CopyClock::time_point clock{};
    ScriptedShare share(clock, 1s);
    auto missing = copy_in_chunks(dir / "gone.dump", share, CopyLimit{clock + 60s, 60s});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("gone.dump"), std::string::npos) << missing.error();
}

TEST(FarFileCopy, TheOverLimitReasonSaysWhatHappenedAndWhatFollows) {
    EXPECT_EQ(far_copy_over_limit_text(16min),
              "The copy to the backup folder took longer than 16 minutes and was stopped: the "
              "folder answers too slowly or not at all. The backup is on this machine only; "
              "the next backup tries again.");
    EXPECT_NE(far_copy_over_limit_text(30s).find("than 1 minute and"), std::string::npos);
}

TEST(FarFileCopy, ARealFileIsCopiedByteForByteAcrossChunks) {
    TempDir dir;
    std::string content;
    for (unsigned i = 0; i < 300000; ++i) {
        content += static_cast<char>((i * 7919u) % 251u);
    }
    // A share's folder named beyond ASCII, as a shop names it.
    const fs::path far = dir.path() / path_from_text("Kasse S\xC3\xBC"
                                                     "d \xE2\x82\xAC");
    fs::create_directories(far);
    write_text(far / "pos.dump", content);
    auto writer = open_file_writer(far / "copy.part", far);
    ASSERT_TRUE(writer) << writer.error();
    CopyLimit limit{CopyClock::now() + 60s, 60s};
    limit.chunk = 65536;
    auto copied = copy_in_chunks(far / "pos.dump", **writer, limit);
    ASSERT_TRUE(copied) << copied.error();
    writer->reset();
    EXPECT_EQ(read_file(far / "copy.part"), content);
    // A folder that is not there gives the system's words.
    EXPECT_FALSE(open_file_writer(dir / "no-such-folder" / "copy.part", dir.path()));
}

// Whatever someone left under the ".part" name is removed as itself and a new file of the
// program's own takes its place; a link is never written through, and a link on the way
// below the backup folder stops the copy.
TEST(FarFileCopy, AWriterNeverWritesThroughWhatItFindsAtItsName) {
    TempDir dir;
    const fs::path far = dir.path() / "far";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(far / "wal");
    fs::create_directories(outside / "folder");
    const fs::path victim = outside / "victim";
    write_text(victim, "the victim's bytes");
    write_text(outside / "folder" / "kept", "kept");
    struct Case {
        const char* what;
        std::function<void(const fs::path& part)> plant;
    };
    std::vector<Case> cases = {
        {"nothing", [](const fs::path&) {}},
        {"a file", [](const fs::path& part) { write_text(part, "somebody's half copy"); }},
        {"a folder",
         [](const fs::path& part) {
             fs::create_directories(part / "inside");
             write_text(part / "inside" / "x", "x");
         }},
    };
#ifndef _WIN32
    cases.push_back({"a link to a file outside",
                     [&](const fs::path& part) { fs::create_symlink(victim, part); }});
    cases.push_back({"a link to a folder outside", [&](const fs::path& part) {
                         fs::create_directory_symlink(outside / "folder", part);
                     }});
    cases.push_back({"a link to nothing yet",
                     [&](const fs::path& part) { fs::create_symlink(outside / "new", part); }});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path part = far / "wal" / "000000010000000000000001.part";
        c.plant(part);
        auto writer = open_file_writer(part, far);
        ASSERT_TRUE(writer) << writer.error();
        ASSERT_TRUE((*writer)->write("the program's bytes"));
        ASSERT_TRUE((*writer)->finish());
        writer->reset();
        EXPECT_FALSE(fs::is_symlink(part));
        EXPECT_EQ(read_file(part), "the program's bytes");
        EXPECT_EQ(read_file(victim), "the victim's bytes");
        EXPECT_EQ(read_file(outside / "folder" / "kept"), "kept");
        EXPECT_FALSE(fs::exists(outside / "new"));
#ifndef _WIN32
        // Private from the moment it exists, whatever the umask.
        EXPECT_EQ(fs::status(part).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
        fs::remove(part);
    }
#ifndef _WIN32
    // A wal folder that is a link leads nowhere: nothing is made through it.
    fs::remove_all(far / "wal");
    fs::create_directory_symlink(outside / "folder", far / "wal");
    auto through = open_file_writer(far / "wal" / "000000010000000000000001.part", far);
    ASSERT_FALSE(through);
    EXPECT_NE(through.error().find("is a link to another place"), std::string::npos)
        << through.error();
    EXPECT_FALSE(fs::exists(outside / "folder" / "000000010000000000000001.part"));
    EXPECT_FALSE(own_folder_in(far, far / "wal"));
#endif
}

TEST(FarFileCopy, TheWaitEndsAtItsDeadlineWhileAWriteDoesNotComeBack) {
    auto release = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::shared_future<void> released = release->get_future().share();
    auto before = CopyClock::now();
    auto waited = run_before(
        [released, ended]() -> Status {
            released.wait();
            *ended = true;
            return {};
        },
        before + 200ms);
    EXPECT_FALSE(waited) << "the wait did not end";
    EXPECT_GE(CopyClock::now() - before, 200ms);
    EXPECT_LT(CopyClock::now() - before, 5s);
    // The job left behind ends on its own once its write comes back.
    release->set_value();
    for (int i = 0; i < 100 && !*ended; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(*ended);

    auto quick = run_before([] { return Status(fail("refused")); }, CopyClock::now() + 5s);
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->error(), "refused");
}

TEST(FarFolderWatch, AShareThatDoesNotAnswerNeverHoldsTheStatusPass) {
    auto answer = std::make_shared<std::promise<void>>();
    std::shared_future<void> answered = answer->get_future().share();
    auto reads = std::make_shared<std::atomic<int>>(0);
    FarFolderWatch watch([answered, reads](const fs::path&) {
        ++*reads;
        answered.wait();
        return FarFolderLook{true, {fs::path("/far/pos-20250101T020000Z.dump")}};
    });
    auto timed = [&](auto&& read) {
        auto before = CopyClock::now();
        auto look = read();
        EXPECT_LT(CopyClock::now() - before, 2s) << "the pass was held";
        return look;
    };
    // Nothing known yet, then, once the reading has been out too long, not there.
    EXPECT_FALSE(timed([&] { return watch.read("/far", 100ms, 400ms); }));
    std::this_thread::sleep_for(400ms);
    auto gone = timed([&] { return watch.read("/far", 100ms, 400ms); });
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->readable);
    EXPECT_EQ(*reads, 1) << "a second reading while the first is out";
    // The share answers: a pass or two later the card has what it holds, and every pass after.
    answer->set_value();
    std::optional<FarFolderLook> back;
    for (int pass = 0; pass < 10 && !(back && back->readable); ++pass) {
        back = timed([&] { return watch.read("/far", 1s, 400ms); });
    }
    ASSERT_TRUE(back && back->readable);
    ASSERT_EQ(back->dumps.size(), 1u);
    auto again = watch.read("/far", 1s, 400ms);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->dumps, back->dumps);
}
