#include "core/common/log.hpp"
#include <string>
