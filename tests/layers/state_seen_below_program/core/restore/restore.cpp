#include "core/restore/restore.hpp"

#include "core/program/app.hpp"
