#include "base/result.hpp"
#include "core/common/log.hpp"
