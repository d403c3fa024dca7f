#include <gtest/gtest.h>

#include <sstream>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/server/server_config.hpp"
#include "platform/platform.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

const std::string kMarker =
    "# Tarvik DB Server. Written by the install wizard - do not edit by hand.";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace

TEST(ServerConfig, PostgresqlConfIsFixedLinesAndTheArchive) {
    EXPECT_EQ(kMarker.size(), 72u);
    const std::string archive = "/srv/backups/wal";
    const std::string fixed = kMarker + "\n"
                                        "listen_addresses = '*'\n"
                                        "port = 7432\n"
                                        "max_connections = 100\n"
                                        "password_encryption = 'scram-sha-256'\n"
                                        "logging_collector = on\n"
                                        "log_directory = 'log'\n"
                                        "log_filename = 'postgresql-%a.log'\n"
                                        "log_truncate_on_rotation = on\n"
                                        "log_rotation_age = 1d\n"
                                        "log_rotation_size = 0\n"
                                        "datestyle = 'iso, mdy'\n"
                                        "timezone = 'UTC'\n"
                                        "lc_messages = 'C'\n"
                                        "default_text_search_config = "
                                        "'pg_catalog.english'\n";
    const std::string replication = "wal_level = replica\n"
                                    "max_wal_senders = 10\n"
                                    "max_replication_slots = 10\n"
                                    "max_slot_wal_keep_size = '1GB'\n"
                                    "archive_mode = on\n"
                                    "archive_timeout = 60\n";
    EXPECT_EQ(postgresql_conf_text(7432, archive),
              fixed + replication +
                  "archive_library = 'basic_archive'\n"
                  "basic_archive.archive_directory = '/srv/backups/wal'\n");
    // Paused: the segments go nowhere, and the file says why.
    EXPECT_EQ(postgresql_conf_text(7432, archive, Archiving::Paused),
              fixed + replication +
                  "# Archiving paused by Tarvik DB Server: the data disk ran short while it "
                  "failed.\n"
                  "archive_library = ''\n"
                  "archive_command = 'exit 0'\n");
    // As written before archiving existed.
    EXPECT_EQ(postgresql_conf_text(7432, archive, Archiving::Off), fixed);
    // Only the port line differs between ports.
    for (std::uint16_t port : {std::uint16_t{1}, std::uint16_t{65535}}) {
        auto lines = lines_of(postgresql_conf_text(port, archive));
        auto base = lines_of(postgresql_conf_text(7432, archive));
        ASSERT_EQ(lines.size(), 23u);
        EXPECT_EQ(lines[2], "port = " + std::to_string(port));
        lines[2] = base[2];
        EXPECT_EQ(lines, base);
    }
}

TEST(ServerConfig, PgHbaConfKeepsItsColumns) {
    std::string text = pg_hba_conf_text();
    EXPECT_EQ(text, kMarker + "\n"
                              "# TYPE  DATABASE  USER        ADDRESS       METHOD\n"
                              "host    all       all         127.0.0.1/32  scram-sha-256\n"
                              "host    all       all         ::1/128       scram-sha-256\n"
                              "host    pos       tarvik_pos  samenet       scram-sha-256\n"
                              "host    replication postgres    127.0.0.1/32  scram-sha-256\n"
                              "host    replication postgres    ::1/128       scram-sha-256\n");
    // Widened to a range: the same line with the range in the address column.
    EXPECT_EQ(lines_of(pg_hba_conf_text("10.20.0.0/16"))[4],
              "host    pos       tarvik_pos  10.20.0.0/16  scram-sha-256");
    EXPECT_EQ(lines_of(pg_hba_conf_text("192.168.100.0/24"))[4],
              "host    pos       tarvik_pos  192.168.100.0/24 scram-sha-256");
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1].size(), 50u);
    EXPECT_EQ(lines[1].find("TYPE"), 2u);
    for (std::size_t i = 2; i < 5; ++i) {
        const auto& l = lines[i];
        EXPECT_EQ(l.size(), 57u);
        // Fields start at columns 1, 9, 19, 31 and 45, each after a blank.
        for (std::size_t col : {8u, 18u, 30u, 44u}) {
            EXPECT_EQ(l[col - 1], ' ') << l;
            EXPECT_NE(l[col], ' ') << l;
        }
    }
}

TEST(ServerConfig, TextsArePlainAsciiLines) {
    for (const auto& text : {postgresql_conf_text(5432, "/srv/backups/wal"), pg_hba_conf_text()}) {
        ASSERT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find('\r'), std::string::npos);
        EXPECT_EQ(text.find("\n\n"), std::string::npos);
        EXPECT_EQ(text.find(" \n"), std::string::npos);
        for (unsigned char c : text) {
            EXPECT_LT(c, 0x80);
        }
    }
}

TEST(ServerConfig, FilePathsIgnoreATrailingSeparator) {
    EXPECT_EQ(config_file_path("/srv/pos-db", "pg_hba.conf"), fs::path("/srv/pos-db/pg_hba.conf"));
    EXPECT_EQ(config_file_path("/srv/pos-db/", "pg_hba.conf").native(),
              fs::path("/srv/pos-db/pg_hba.conf").native());
    EXPECT_EQ(config_file_path("/", "postgresql.conf").native(),
              fs::path("/postgresql.conf").native());
#ifdef _WIN32
    EXPECT_EQ(config_file_path(L"D:\\pos-db\\", "pg_hba.conf").native(),
              L"D:\\pos-db\\pg_hba.conf");
    EXPECT_EQ(config_file_path(L"D:\\pos-db", "pg_hba.conf").native(), L"D:\\pos-db\\pg_hba.conf");
    EXPECT_EQ(config_file_path(L"D:/pos-db/", "pg_hba.conf").native(), L"D:/pos-db/pg_hba.conf");
#endif
}

TEST(ServerConfig, TheArchiveFolderIsSpelledAsTheConfigurationCarriesIt) {
    // wal in the backups folder beside the data folder; a quote would end the value early.
    EXPECT_EQ(archive_dir_setting("/srv/shop's/pos-db"), "/srv/shop''s/backups/wal");
    EXPECT_EQ(archive_dir_setting("/srv/pos-db/"), "/srv/backups/wal");
#ifndef _WIN32
    // A backslash is a letter of the name here, and an escape in the file.
    EXPECT_EQ(archive_dir_setting("/srv/a\\b/pos-db"), "/srv/a\\\\b/backups/wal");
#endif
#ifdef _WIN32
    // A backslash starts an escape in the file: the server takes forward slashes as well.
    EXPECT_EQ(archive_dir_setting(L"D:\\Shop\\pos-db"), "D:/Shop/backups/wal");
#endif
}

TEST(ServerConfig, WritesBothFilesWholeOverWhatWasThere) {
    TempDir data;
    write_text(data / "postgresql.conf", std::string(5000, '#') + "\nport = 5432\n");
    write_text(data / "pg_hba.conf", "local all all trust\n" + std::string(5000, ' '));
    for (int round = 0; round < 2; ++round) {
        auto r = write_config_files(data.path(), 6543);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read_file(data / "postgresql.conf"),
                  postgresql_conf_text(6543, archive_dir_setting(data.path())));
        EXPECT_EQ(read_file(data / "pg_hba.conf"), pg_hba_conf_text());
    }
    // A port of its own keeps the archiving the file has, whichever it is.
    for (auto archiving : {Archiving::On, Archiving::Paused, Archiving::Off}) {
        ASSERT_TRUE(write_postgresql_conf(data.path(), 6543, archiving));
        EXPECT_EQ(archiving_in_conf(data.path()), archiving);
        auto r = write_postgresql_conf(data.path().string() + "/", 6544);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read_file(data / "postgresql.conf"),
                  postgresql_conf_text(6544, archive_dir_setting(data.path()), archiving));
    }
}

TEST(ServerConfig, AnUnwritablePostgresqlConfLeavesPgHbaAlone) {
    TempDir data;
    write_text(data / "pg_hba.conf", "from initdb\n");
#ifdef _WIN32
    // A folder in the file's place: Windows refuses to open it for writing.
    fs::create_directory(data / "postgresql.conf");
    std::string why = platform::os_error_text(5); // ERROR_ACCESS_DENIED
#else
    // The file is replaced through a rename, so only a folder that takes no new file stops
    // it; modes are no obstacle for root, so root meets a folder in the file's place.
    if (::geteuid() == 0) {
        fs::create_directory(data / "postgresql.conf");
    } else {
        fs::permissions(data.path(), fs::perms::owner_read | fs::perms::owner_exec);
    }
    std::string why =
        ::geteuid() == 0 ? "Is a directory (os error 21)" : "Permission denied (os error 13)";
#endif
    auto r = write_config_files(data.path(), 5432);
    ASSERT_FALSE(r);
    auto path = path_text(data / "postgresql.conf");
    EXPECT_EQ(r.error(), path + ": " + why);
    EXPECT_EQ(read_file(data / "pg_hba.conf"), "from initdb\n");
}

TEST(ServerConfig, AMissingFolderNamesTheFile) {
    TempDir base;
    auto r = write_config_files(base / "absent", 5432);
    ASSERT_FALSE(r);
#ifdef _WIN32
    std::string why = platform::os_error_text(3); // ERROR_PATH_NOT_FOUND
#else
    std::string why = "No such file or directory (os error 2)";
#endif
    EXPECT_EQ(r.error(), path_text(base / "absent" / "postgresql.conf") + ": " + why);
}

#ifndef _WIN32
TEST(ServerConfig, AKillInTheMiddleOfWritingLeavesEachFileOldOrNewNeverTorn) {
    // A real process writing the two configurations over and over, killed at a random
    // moment: each file is always one of its two texts whole.
    TempDir data;
    ASSERT_TRUE(write_config_files(data.path(), 7432));
    int torn = 0;
    for (int round = 0; round < 60; ++round) {
        ASSERT_TRUE(write_until_killed([&](unsigned i) {
            (void)write_config_files(data.path(), i % 2 ? 7432 : 6543,
                                     i % 2 ? std::string(kSameNetworks) : "10.20.0.0/16");
        }));
        auto conf = read_file(data / "postgresql.conf");
        auto hba = read_file(data / "pg_hba.conf");
        auto archive = archive_dir_setting(data.path());
        bool whole = (conf == postgresql_conf_text(7432, archive) ||
                      conf == postgresql_conf_text(6543, archive)) &&
                     (hba == pg_hba_conf_text() || hba == pg_hba_conf_text("10.20.0.0/16"));
        torn += !whole;
        EXPECT_TRUE(whole) << "round " << round << ": " << conf.size() << " and " << hba.size()
                           << " bytes";
    }
    EXPECT_EQ(torn, 0);
}
#endif

TEST(ServerConfig, AnOlderPostgresqlConfForThePortIsBroughtInLine) {
    TempDir dir;
    auto conf = config_file_path(dir.path(), "postgresql.conf");
    const std::string archive = archive_dir_setting(dir.path());
    const std::string current = postgresql_conf_text(7432, archive);
    std::string older = current;
    older.replace(older.find("log_filename"),
                  std::string("log_filename = 'postgresql-%a.log'\n"
                              "log_truncate_on_rotation = on\n")
                      .size(),
                  "log_filename = 'postgresql-%Y-%m-%d.log'\n");
    struct Case {
        const char* what;
        std::string text;
        bool written;
    };
    const Case cases[] = {
        {"an older install's file", older, true},
        {"already as today", current, false},
        // A port change under way has written the new port: not taken back.
        {"another port", postgresql_conf_text(7555, archive), false},
        {"a file the program did not write", "port = 7432\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(conf, c.text);
        auto brought = bring_postgresql_conf_in_line(dir.path(), 7432);
        ASSERT_TRUE(brought) << brought.error();
        EXPECT_EQ(*brought, c.written);
        EXPECT_EQ(read_file(conf), c.written ? current : c.text);
    }
    fs::remove(conf);
    EXPECT_FALSE(*bring_postgresql_conf_in_line(dir.path(), 7432)); // none: nothing made
    EXPECT_FALSE(fs::exists(conf));
}
