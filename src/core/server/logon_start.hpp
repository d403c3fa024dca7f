// The start at logon runs the program with the highest rights the user has, without a prompt:
// it is only set up for a program that nobody but the system and the administrators can swap.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tarvik {

struct LogonStart {
    bool entry = false;              // the start-up entry names this program
    std::optional<std::string> note; // why it does not, for the card
};

// Who may change the program (refuse_replaceable_program); tests hand in their own.
using ProgramCheck = std::function<Status(const std::filesystem::path& program)>;

// At every start: the start-up entry is written for `program` when its folder passes the
// check and the entry names another program or none. A program that does not pass gets no
// entry, and an entry that names it, a program that is not there or another program that does not
// pass either (an older version started from Downloads wrote one at every start), is taken away;
// the note says why and where the program belongs. Everything is logged.
LogonStart set_up_logon_start(const std::filesystem::path& program, const ProgramCheck& check);
LogonStart set_up_logon_start(const std::filesystem::path& program);

} // namespace tarvik
