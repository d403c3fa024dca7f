// The arguments of one command as its entry in the command table declares them, checked and
// converted once before the command runs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarvik {

enum class ArgType { Port, String, Bool };

struct ArgSpec {
    const char* name;
    ArgType type;
};

class CommandArgs {
  public:
    // Every declared argument present, of its type, and nothing else; a refusal names the
    // command and the argument.
    static Result<CommandArgs> read(const std::string& command, const std::vector<ArgSpec>& specs,
                                    const Json& args);

    // The value of a declared argument; asking for an undeclared one is a programming error.
    std::uint16_t port(std::string_view name) const;
    const std::string& text(std::string_view name) const;
    bool flag(std::string_view name) const;

  private:
    using Value = std::variant<std::uint16_t, std::string, bool>;
    const Value& at(std::string_view name) const;
    std::map<std::string, Value, std::less<>> values_;
};

} // namespace tarvik
