#include <unistd.h>
#include "base/text.hpp"
