/*
 * Keeps the networks pg_hba.conf admits the tills from, and the password of their role, in line
 * with the settings. TillAccessCheck::pass does this at start-up: it takes a copy of the settings,
 * rewrites the server's two configuration files where they differ, has a running server reload
 * them, and then tries the tills' login. change_till_password runs on request instead and carries
 * a fresh random password to the settings file, then the role, then the settings in memory. Both
 * ways alter the role as the superuser through run_password_script.
 */
#include "core/server/till_access.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/common/database_names.hpp"
#include "core/common/file_replace.hpp"
#include "core/common/log.hpp"
#include "core/common/password_script.hpp"
#include "core/common/pg_client_env.hpp"
#include "core/server/server_config.hpp"
#include "core/server/service.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

// A decimal number from 0 to max without sign or leading zeros.
bool small_number(std::string_view text, unsigned max) {
    // Three digits are enough for 255 and keep the value far from overflow. "0" passes while "00"
    // and "010" do not, so each number has one spelling.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first sign that is no digit, so without the test of its end "1a"
    // would pass as 1.
    return ec == std::errc() && end == text.data() + text.size() && value <= max;
}

} // namespace

std::optional<std::string> parse_till_network(std::string_view text) {
    if (text == kSameNetworks) {
        return std::string(text);
    }
    auto slash = text.find('/');
    if (slash == std::string_view::npos || !small_number(text.substr(slash + 1), 32)) {
        return std::nullopt;
    }
    std::string_view address = text.substr(0, slash);
    for (int part = 0; part < 4; ++part) {
        auto dot = address.find('.');
        bool last = part == 3;
        // The first three parts need a dot after them and the fourth must have none: 10.20.0/16
        // fails at the third part, 1.2.3.4.5/8 at the fourth.
        if ((dot == std::string_view::npos) != last ||
            !small_number(address.substr(0, last ? address.size() : dot), 255)) {
            return std::nullopt;
        }
        address = last ? std::string_view() : address.substr(dot + 1);
    }
    return std::string(text);
}

std::string till_network_in_use(const Settings& settings) {
    if (auto valid = parse_till_network(settings.till_network)) {
        return *valid;
    }
    log_warn("till_network " + json_quote(settings.till_network) +
             " is neither samenet nor an address range such as 10.20.0.0/16; the tills are "
             "admitted from this machine's own networks only");
    return std::string(kSameNetworks);
}

Result<bool> bring_pg_hba_in_line(const std::filesystem::path& data_dir,
                                  std::string_view till_network) {
    auto file = config_file_path(data_dir, "pg_hba.conf");
    std::string wanted = pg_hba_conf_text(till_network);
    {
        // Closed before the file is replaced: Windows does not rename over an open file.
        std::ifstream in(file, std::ios::binary);
        // A file that cannot be opened, a missing one included, counts as different and is written
        // below.
        if (in) {
            std::ostringstream text;
            text << in.rdbuf();
            // The whole text is compared byte for byte, so a line edited by hand also counts as a
            // difference and is written over.
            if (text.str() == wanted) {
                return false;
            }
        }
    }
    if (auto written = replace_file(file, wanted, platform::FileAccess::Inherited); !written) {
        return fail(path_text(file) + ": " + written.error());
    }
    return true;
}

Result<bool> sync_till_password(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                                const Settings& settings) {
    // Without this an empty setting would go on to the ALTER ROLE below and replace a password
    // that may be in use.
    if (settings.pos_password.empty()) {
        return fail("pos_password is empty in the settings; the role keeps its password");
    }
    const std::string psql = path_text(pg_tool_path(pgsql_dir, "psql.exe"));
    // Logs in just as a till would, with the tills' role, database and password, so a success
    // shows that nothing needs setting.
    auto tried = tools.run(psql, psql_args(settings.port, kPosRole, kPosDatabase, "SELECT 1"),
                           pg_client_env(settings.pos_password));
    // The cause of a failed login is not looked into: each failure leads on to setting the
    // password as the superuser.
    if (tried && tried->ok) {
        return false;
    }

    if (auto set = run_password_script(tools, pgsql_dir, settings.port, settings.superuser_password,
                                       "till-password.sql",
                                       "ALTER ROLE " + std::string(kPosRole) + " PASSWORD " +
                                           sql_literal(settings.pos_password) + ";\n");
        !set) {
        return fail(set.error());
    }
    return true;
}

// Sixteen random bytes are 128 bits; the 20 signs use 100 of them and the rest is dropped.
Result<std::string> new_till_password() {
    auto bytes = platform::secure_random_16();
    if (!bytes) {
        return fail("could not make a password for the tills: " + bytes.error());
    }
    // 32 signs, 5 bits each: no 0 beside o, nor l and i beside 1.
    static constexpr char kSigns[] = "abcdefghjkmnpqrstuvwxyz123456789";
    // 32 signs and the closing null. With exactly 32, a 5-bit index cannot leave the table and
    // each sign is equally likely.
    static_assert(sizeof(kSigns) == 33);
    std::string text;
    unsigned bits = 0;
    unsigned held = 0;
    int made = 0;
    for (std::uint8_t b : *bytes) {
        // held takes bytes in at the low end and bits counts those not yet used. Bytes B5 3C: the
        // first gives 10110 (22, 'z') and leaves 101; with the second come 10100 (20, 'x') and
        // 11110 (30, '8'), and one bit waits for the next byte. Older bits above are cut off by
        // the mask.
        held = (held << 8) | b;
        bits += 8;
        while (bits >= 5 && made < 20) {
            bits -= 5;
            // The dash goes in before the 6th, 11th and 16th sign, so none stands at the end and
            // the text is 23 characters long.
            if (made > 0 && made % 5 == 0) {
                text += '-';
            }
            text += kSigns[(held >> bits) & 0x1F];
            ++made;
        }
    }
    return text;
}

Result<std::string> change_till_password(Environment& env, MaintenanceLock& maintenance) {
    std::string made;
    auto changed = maintenance.between_runs("Change the tills' password", [&]() -> Status {
        auto change = env.settings.begin_change();
        auto settings = env.copy_settings();
        if (!settings) {
            return fail(std::string(kNotInstalled));
        }
        // Only a running server can alter the role. This is asked before anything is written, so
        // leaving here changes neither the file nor the role.
        if (query_service_state(env.tools) != ServiceState::Running) {
            return fail_plain("The tills' password was not changed: the server is not running. "
                              "Press Start, then change it.");
        }
        auto password = new_till_password();
        if (!password) {
            return fail(password.error());
        }
        Settings next = *settings;
        next.pos_password = *password;
        // A failed save ends here with the role untouched. Were the role altered first, a failed
        // save would leave it with a password written down nowhere.
        if (auto saved = save_settings(next, env.settings_path); !saved) {
            return Failure{path_text(env.settings_path) + ": " + saved.error(),
                           "The tills' password was not changed: the settings file could not "
                           "be written."};
        }
        if (auto set = run_password_script(env.tools, env.pgsql_dir, settings->port,
                                           settings->superuser_password, "till-password.sql",
                                           "ALTER ROLE " + std::string(kPosRole) + " PASSWORD " +
                                               sql_literal(*password) + ";\n");
            !set) {
            // If putting the old settings back fails too, that error joins the details, because
            // the file then names a password the role does not have.
            Status back = save_settings(*settings, env.settings_path);
            return Failure{
                set.error() +
                    (back ? "" : "\n" + path_text(env.settings_path) + ": " + back.error()),
                "The tills' password was not changed: the server refused it. The "
                "tills keep the password they have."};
        }
        // The settings in memory follow only once both the file and the role have the password.
        // Just this field is set, so the others stay as they are.
        env.settings.update([&](Settings& s) { s.pos_password = *password; });
        made = *password;
        return {};
    });
    if (!changed) {
        return changed.failure();
    }
    log_info("the tills' role has a new password");
    return made;
}

void TillAccessCheck::pass(Environment& env, bool running, bool counted) {
    // reload_due_ needs no test here: password_done_ is set only further down, after a reload that
    // was due has been sent.
    if (file_done_ && password_done_) {
        return;
    }
    // Without settings no flag is touched, so the next pass tries again.
    auto settings = env.copy_settings();
    if (!settings) {
        return;
    }
    if (!file_done_) {
        // Set before the work, so a file that cannot be written is warned of once and not on every
        // pass.
        file_done_ = true;
        std::string network = till_network_in_use(*settings);
        auto brought = bring_pg_hba_in_line(path_from_text(settings->data_dir), network);
        if (!brought) {
            log_warn("pg_hba.conf could not be written: " + brought.error());
        } else if (*brought) {
            log_info("pg_hba.conf now admits the tills from " + network);
            reload_due_ = true;
        }
        auto conf =
            bring_postgresql_conf_in_line(path_from_text(settings->data_dir), settings->port);
        if (!conf) {
            log_warn("postgresql.conf could not be written: " + conf.error());
        } else if (*conf) {
            log_info("postgresql.conf now reuses the server's log files by weekday");
            reload_due_ = true;
        }
    }
    // The files can be written with the server down; the reload and the password wait for a pass
    // that finds it running.
    if (!running) {
        return;
    }
    // One reload serves both files. The flag is cleared first, so a reload that fails is logged
    // and not repeated.
    if (reload_due_) {
        reload_due_ = false;
        auto reloaded =
            tool_outcome(env.tools.run(path_text(pg_tool_path(env.pgsql_dir, "pg_ctl.exe")),
                                       {"reload", "-D", settings->data_dir}, {}));
        if (!reloaded) {
            log_warn("the server did not read pg_hba.conf again: " + reloaded.error());
        }
    }
    if (!password_done_) {
        password_done_ = true;
        if (counted) {
            return;
        }
        auto synced = sync_till_password(env.tools, env.pgsql_dir, *settings);
        if (!synced) {
            log_warn("the tills' password could not be set: " + synced.error());
        } else if (*synced) {
            log_info("the tills' role now has the password from the settings");
        }
    }
}

} // namespace tarvik
