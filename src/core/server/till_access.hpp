// Who may log in as the tills: the networks they are admitted from (pg_hba.conf and the
// firewall rule) and the password of their role, both as the settings say.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/common/environment.hpp"
#include "core/common/maintenance_lock.hpp"
#include "core/common/settings.hpp"
#include "core/common/tool_runner.hpp"

namespace tarvik {

// "samenet", or one IPv4 range "a.b.c.d/n" in plain decimal; nothing for any other text.
std::optional<std::string> parse_till_network(std::string_view text);

// The settings' till_network when it is valid. Otherwise a warning naming the key and
// "samenet": a typing error never opens the server wider than the default.
std::string till_network_in_use(const Settings& settings);

// Writes the data folder's pg_hba.conf again when it differs from the one for
// `till_network` (an older install admitted the tills from everywhere). true when written.
Result<bool> bring_pg_hba_in_line(const std::filesystem::path& data_dir,
                                  std::string_view till_network);

// With the server running: when the tills cannot log in with the settings' pos_password,
// the superuser gives their role that password. The value goes to psql in an owner-only
// file, never on a command line, and is never logged. true when the password was set.
Result<bool> sync_till_password(ToolRunner& tools, const std::filesystem::path& pgsql_dir,
                                const Settings& settings);

// A new password for the tills from the system's random source: 20 letters and digits that
// cannot be mistaken for one another when typed at a till, in groups of five.
Result<std::string> new_till_password();

// Gives the tills' role a new random password and saves it as the settings' pos_password,
// between runs and with the server running. The settings are saved first and put back when
// the server refuses the password, so the file never names a password the role lacks for
// longer than the change. The value goes to psql in an owner-only file and is never logged.
// Gives the new password, for the owner to read once.
Result<std::string> change_till_password(Environment& env, MaintenanceLock& maintenance);

// The start-up duties above, run by the status thread after each pass while not done: the
// file on the first pass; the server's reload on the first pass that finds the server
// running; and the password then too, unless that pass's client count, which logs in with
// the settings' password, has already shown that the role takes it.
class TillAccessCheck {
  public:
    void pass(Environment& env, bool running, bool counted);

  private:
    bool file_done_ = false;
    bool reload_due_ = false;
    bool password_done_ = false;
};

} // namespace tarvik
