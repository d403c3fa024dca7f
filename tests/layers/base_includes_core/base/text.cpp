#include <string>
#include "core/common/log.hpp"
