#include "base/text.hpp"
#include <unistd.h>
