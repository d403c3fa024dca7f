/*
 * Turns the JSON arguments of one command into typed values, checked against the specs it is
 * given. The sent members are walked first, which catches unexpected and mistyped ones, and the
 * specs second, which catches those not sent; the first problem found ends the reading with its
 * message. The typed getters share at() for the lookup, so a getter must fit both the name and the
 * declared type.
 */
#include "core/bridge/command_args.hpp"

#include <stdexcept>

namespace tarvik {

Result<CommandArgs> CommandArgs::read(const std::string& command, const std::vector<ArgSpec>& specs,
                                      const Json& args) {
    std::string prefix = "invalid arguments for " + command + ": ";
    if (!args.is_object()) {
        return fail(prefix + "expected an object of named arguments");
    }
    CommandArgs read;
    for (const auto& [key, value] : args.members()) {
        const ArgSpec* arg = nullptr;
        for (const auto& a : specs) {
            if (key == a.name) {
                arg = &a;
            }
        }
        if (arg == nullptr) {
            return fail(prefix + "unexpected argument `" + key + "`");
        }
        switch (arg->type) {
        case ArgType::Port: {
            auto n = value.as_uint();
            // The range is tested before the cast below, which would wrap: 65536 would be stored
            // as port 0.
            if (!n || *n > 65535) {
                return fail(prefix + "`" + key + "` must be a whole number from 0 to 65535");
            }
            read.values_[key] = static_cast<std::uint16_t>(*n);
            break;
        }
        case ArgType::String:
            if (!value.is_string()) {
                return fail(prefix + "`" + key + "` must be a string");
            }
            read.values_[key] = value.as_string();
            break;
        case ArgType::Bool:
            if (!value.is_bool()) {
                return fail(prefix + "`" + key + "` must be true or false");
            }
            read.values_[key] = value.as_bool();
            break;
        }
    }
    for (const auto& a : specs) {
        // Values are stored under spec names alone, so a spec without an entry here was not sent.
        if (read.values_.find(std::string_view(a.name)) == read.values_.end()) {
            return fail(prefix + "missing argument `" + std::string(a.name) + "`");
        }
    }
    return read;
}

const CommandArgs::Value& CommandArgs::at(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) {
        throw std::logic_error("undeclared command argument: " + std::string(name));
    }
    return it->second;
}

std::uint16_t CommandArgs::port(std::string_view name) const {
    // std::get throws std::bad_variant_access when the argument was declared with another type.
    return std::get<std::uint16_t>(at(name));
}

const std::string& CommandArgs::text(std::string_view name) const {
    return std::get<std::string>(at(name));
}

bool CommandArgs::flag(std::string_view name) const {
    return std::get<bool>(at(name));
}

} // namespace tarvik
