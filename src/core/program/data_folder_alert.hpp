// When to tell the owner outside the window that the data folder is gone or damaged: once
// when it is found, once when it is whole again; never again on every pass while it lasts.
#pragma once

#include <optional>
#include <string>

#include "core/program/backup_alerts.hpp"
#include "core/program/status.hpp"

namespace tarvik {

class DataFolderAlert {
  public:
    // Called with each status pass; the notice to show now, if any.
    std::optional<BackupNotice> update(const ServerStatus& status);

  private:
    std::string shown_; // the problem last told, empty while there is none
};

} // namespace tarvik
