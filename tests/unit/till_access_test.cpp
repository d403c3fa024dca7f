/*
 * Checks how the tills reach the database: the network that pg_hba.conf lets in, and the password
 * of the tarvik_pos role. The network setting is validated, with samenet as the fallback, and
 * pg_hba.conf is rewritten only when it is not yet in line with it. The password is set by psql
 * running a script as superuser, so the tests capture scripts and arguments, and after a change
 * compare the script, the settings in memory and the settings file.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/common/pg_client_env.hpp"
#include "core/server/server_config.hpp"
#include "core/server/till_access.hpp"

using namespace tarvik;
using namespace tarvik::testing;

TEST(TillAccess, OnlySamenetOrOneIpv4RangeIsAccepted) {
    // Both ends of the prefix range, 0 and 32, are accepted, and the text comes back unchanged.
    // Among those refused below, 010 and /016 have a leading zero, which some address readers take
    // as octal.
    for (const char* good : {"samenet", "10.20.0.0/16", "0.0.0.0/0", "192.168.1.7/32"}) {
        EXPECT_EQ(parse_till_network(good), std::string(good)) << good;
    }
    // Anything else could put other words into pg_hba.conf or the firewall rule.
    for (const char* bad :
         {"", "SameNet", "all", "10.20.0.0", "10.20.0/16", "10.256.0.0/16", "10.20.0.0/33",
          "010.1.1.1/8", "10.20.0.0/016", " 10.20.0.0/16", "10.20.0.0/16 trust",
          "10.20.0.0/16\nhost all all 0.0.0.0/0 trust", "::1/128", "10.20.0.0/-1"}) {
        EXPECT_EQ(parse_till_network(bad), std::nullopt) << bad;
    }
}

TEST(TillAccess, AnInvalidNetworkFallsBackToSamenetWithAWarning) {
    LogCapture log;
    Settings s;
    s.till_network = "everywhere";
    EXPECT_EQ(till_network_in_use(s), "samenet");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("[WARN] till_network \"everywhere\" is neither samenet", 0), 0u)
        << log.lines()[0];
    s.till_network = "10.20.0.0/16";
    EXPECT_EQ(till_network_in_use(s), "10.20.0.0/16");
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(TillAccess, AnOlderPgHbaIsWrittenAgainOnce) {
    TempDir data;
    std::string old = pg_hba_conf_text();
    // Thirteen signs are swapped for thirteen, 7 letters and 6 spaces for 9 signs and 4 spaces, so
    // the columns stay put and only the address differs.
    auto pos = old.find("samenet      ");
    old.replace(pos, 13, "0.0.0.0/0    ");
    write_text(data / "pg_hba.conf", old);
    auto first = bring_pg_hba_in_line(data.path(), "samenet");
    ASSERT_TRUE(first) << first.error();
    // The value tells whether the file was written: true here, false for the second call, which
    // finds it already as wanted, and true again when the network widens.
    EXPECT_TRUE(*first);
    EXPECT_EQ(read_file(data / "pg_hba.conf"), pg_hba_conf_text("samenet"));
    auto again = bring_pg_hba_in_line(data.path(), "samenet");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    auto widened = bring_pg_hba_in_line(data.path(), "10.20.0.0/16");
    ASSERT_TRUE(widened);
    EXPECT_TRUE(*widened);
    EXPECT_EQ(read_file(data / "pg_hba.conf"), pg_hba_conf_text("10.20.0.0/16"));

    auto missing = bring_pg_hba_in_line(data / "absent", "samenet");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind(path_text(data / "absent" / "pg_hba.conf") + ": ", 0), 0u);
}

TEST(TillAccess, ThePasswordIsSetOnlyWhenTheTillsCannotLogIn) {
    Settings s;
    s.port = 7432;
    s.superuser_password = "super";
    s.pos_password = "new 'till' pw";

    // The tills get in: nothing else runs.
    ScriptedTools in;
    in.on("psql.exe", output("1\n"));
    auto nothing = sync_till_password(in, "/opt/pgsql", s);
    ASSERT_TRUE(nothing) << nothing.error();
    // Two levels: the result itself says whether the sync worked, the value in it whether a
    // password had to be set.
    EXPECT_FALSE(*nothing);
    ASSERT_EQ(in.calls().size(), 1u);
    EXPECT_EQ(in.calls()[0].args[5], "tarvik_pos");
    EXPECT_EQ(in.calls()[0].env, pg_client_env("new 'till' pw"));

    // They do not: the superuser sets it from a file; the value is on no command line.
    ScriptedTools out;
    std::string script;
    // Answers for one program are used in the order given: the login as tarvik_pos fails, and the
    // superuser's run gets the lambda.
    out.on("psql.exe", output("", "password authentication failed", false));
    out.on("psql.exe", [&script](const ToolCall& call) {
        // Read while psql runs, because the script is gone once the call returns, as checked
        // further down.
        script = read_file(path_from_text(call.args.back()));
        return Result<ToolOutput>(output(""));
    });
    auto set = sync_till_password(out, "/opt/pgsql", s);
    ASSERT_TRUE(set) << set.error();
    EXPECT_TRUE(*set);
    auto calls = out.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].args[5], "postgres");
    EXPECT_EQ(calls[1].env, pg_client_env("super"));
    for (const auto& arg : calls[1].args) {
        EXPECT_EQ(arg.find("new 'till' pw"), std::string::npos) << arg;
    }
    // The first line keeps the text of a failed ALTER ROLE, password and all, out of the server's
    // log, so it must come first. Quotes are doubled for SQL: 'till' becomes ''till''.
    EXPECT_EQ(script, "SET log_min_error_statement = panic;\n"
                      "ALTER ROLE tarvik_pos PASSWORD 'new ''till'' pw';\n");
    EXPECT_FALSE(fs::exists(path_from_text(calls[1].args.back())));

    // A refusal comes back as psql's words; an empty password is never set.
    ScriptedTools refused;
    refused.on("psql.exe", output("", "no", false));
    // The first refusal only leads to the superuser's try; the caller gets the words of that
    // second run, not the "no".
    refused.on("psql.exe", output("", "psql: error: connection refused", false));
    auto r = sync_till_password(refused, "/opt/pgsql", s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "psql: error: connection refused");
    s.pos_password.clear();
    ScriptedTools none;
    EXPECT_FALSE(sync_till_password(none, "/opt/pgsql", s));
    EXPECT_TRUE(none.calls().empty());
}

TEST(TillPassword, ANewOneIsTwentySignsThatCannotBeMistakenInGroupsOfFive) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto made = new_till_password();
        ASSERT_TRUE(made) << made.error();
        // Twenty signs and three dashes make 23; the dashes are at 5, 11 and 17, where the index
        // modulo 6 is 5.
        ASSERT_EQ(made->size(), 23u) << *made;
        for (std::size_t at = 0; at < made->size(); ++at) {
            char c = (*made)[at];
            if (at % 6 == 5) {
                EXPECT_EQ(c, '-') << *made;
            } else {
                // These are 32 signs, without i, l, o and 0. Twenty of them allow 32^20, or 2^100,
                // values, so a repeat among 50 would point to a broken source, not to chance.
                EXPECT_NE(std::string_view("abcdefghjkmnpqrstuvwxyz123456789").find(c),
                          std::string_view::npos)
                    << *made;
            }
        }
        seen.insert(*made);
    }
    EXPECT_EQ(seen.size(), 50u);
}

namespace {

// The scripted answers hold this and read running and psql_fails at each call, so a test can flip
// them midway; a copied shop would still answer from the old one.
struct TillShop {
    TempDir dir;
    ScriptedTools tools;
    Environment env{dir / "pgsql", dir / "Tarvik" / "dbserver.json", dir.path(), std::nullopt,
                    tools};
    MaintenanceLock maintenance;
    std::vector<std::string> scripts; // what psql was given to read, read while it ran
    bool psql_fails = false;
    bool running = true;

    TillShop() {
        Settings s;
        s.port = 7432;
        s.data_dir = path_text(dir / "pos-db");
        s.superuser_password = "su";
        env.settings.replace(s);
        // Saved as well as held in memory, so a test can see that the two agree. pos_password
        // stays at its default, the value expected after a refused change.
        EXPECT_TRUE(save_settings(s, env.settings_path));
        tools.on("sc.exe", [this](const ToolCall&) -> Result<ToolOutput> {
            return output(running ? kScRunning : kScStopped);
        });
        tools.on("psql.exe", [this](const ToolCall& c) -> Result<ToolOutput> {
            for (std::size_t i = 0; i + 1 < c.args.size(); ++i) {
                if (c.args[i] == "-f") {
                    scripts.push_back(read_file(path_from_text(c.args[i + 1])));
                }
            }
            return psql_fails
                       ? output("", "psql: error: FATAL:  password authentication failed", false)
                       : output("ALTER ROLE\n");
        });
    }
    std::string saved_password() const { return load_settings(env.settings_path)->pos_password; }
};

} // namespace

TEST(TillPassword, AChangeSetsTheRoleThroughAScriptAndSavesItOrPutsTheOldOneBack) {
    {
        LogCapture log;
        TillShop shop;
        auto made = change_till_password(shop.env, shop.maintenance);
        ASSERT_TRUE(made) << made.error();
        EXPECT_NE(*made, std::string(kDefaultPosPassword));
        ASSERT_EQ(shop.scripts.size(), 1u);
        EXPECT_NE(shop.scripts[0].find("ALTER ROLE tarvik_pos PASSWORD '" + *made + "';"),
                  std::string::npos)
            << shop.scripts[0];
        // Never on psql's command line, nor in the log.
        for (const auto& call : shop.tools.calls()) {
            for (const auto& arg : call.args) {
                EXPECT_EQ(arg.find(*made), std::string::npos) << arg;
            }
        }
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.find(*made), std::string::npos) << line;
        }
        EXPECT_EQ(shop.env.copy_settings()->pos_password, *made);
        EXPECT_EQ(shop.saved_password(), *made);
    }
    {
        // The server refuses: the file names the tills' password as before.
        TillShop shop;
        shop.psql_fails = true;
        // After the refusal both memory and file must hold the old password, or they would name
        // one that the server does not know.
        auto refused = change_till_password(shop.env, shop.maintenance);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.failure().plain.rfind("The tills' password was not changed", 0), 0u);
        EXPECT_EQ(shop.env.copy_settings()->pos_password, std::string(kDefaultPosPassword));
        EXPECT_EQ(shop.saved_password(), std::string(kDefaultPosPassword));
    }
    {
        // A stopped server, or a restore under way: nothing is touched.
        TillShop shop;
        shop.running = false;
        EXPECT_FALSE(change_till_password(shop.env, shop.maintenance));
        // Running again, so the second refusal can only come from the restore begun next.
        shop.running = true;
        auto run = shop.maintenance.try_begin(RunKind::restore);
        ASSERT_TRUE(run);
        EXPECT_FALSE(change_till_password(shop.env, shop.maintenance));
        EXPECT_TRUE(shop.scripts.empty());
        EXPECT_EQ(shop.saved_password(), std::string(kDefaultPosPassword));
    }
}
