#include "core/server/port_change.hpp"

#include "core/common/log.hpp"
#include "core/backup/backup.hpp"
