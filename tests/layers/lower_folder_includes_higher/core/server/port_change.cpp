#include "core/server/port_change.hpp"

#include "core/backup/backup.hpp"
#include "core/common/log.hpp"
