#include "core/common/log.hpp"
