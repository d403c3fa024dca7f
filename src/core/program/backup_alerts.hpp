// When to tell the owner of a backup problem outside the window: once when a problem comes
// (a failed run, late backups, a far copy behind), and once when all of them have cleared;
// never again on every status pass while one lasts.
#pragma once

#include <optional>
#include <string>

#include "core/program/status.hpp"

namespace tarvik {

struct BackupNotice {
    std::string title;
    std::string body;
    bool problem = true; // false: the problems have cleared
};

class BackupAlerts {
  public:
    // Called with each status pass; the notice to show now, if any.
    std::optional<BackupNotice> update(const ServerStatus& status);

  private:
    bool failed_ = false;
    bool late_ = false;
    bool far_ = false;
};

} // namespace tarvik
