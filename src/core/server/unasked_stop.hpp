// A server that went down without this program asking: the service was seen running and is
// now stopped (killed, crashed, ended by another program) while no stop of the program's
// came in between. The card and the tray say so until it runs again, and the owner is told
// once outside the window; the service manager's failure actions start it again.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/server/service.hpp"

namespace tarvik {

inline constexpr std::string_view kStoppedAloneTitle = "The database server stopped";
inline constexpr std::string_view kStoppedAloneText =
    "The database server stopped without anyone asking for it (it may have crashed or been "
    "ended by another program), so the tills cannot work. Windows starts it again within a "
    "minute; if it stays stopped, press Start.";

class UnaskedStop {
  public:
    // With each reading of the service. `stops_asked` is stops_asked() read before the state
    // was; `restoring`: a restore stops and starts the server itself. Whether the server is
    // down without anyone having asked.
    bool see(ServiceState state, std::uint64_t stops_asked, bool restoring);
    // True once for each such stop: the owner is told then.
    bool take_notice();

  private:
    std::mutex mutex_;
    std::optional<std::uint64_t> asked_when_running_; // stops asked by the last running reading
    bool down_ = false;
    bool notice_due_ = false;
};

} // namespace tarvik
