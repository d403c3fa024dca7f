// A small JSON value with a strict reader (positions in errors, duplicate keys refused)
// and a writer. Objects keep their key order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tarvik {

class Json {
  public:
    enum class Kind { Null, Bool, Number, String, Array, Object };
    using Members = std::vector<std::pair<std::string, Json>>;

    Json() = default;
    Json(std::nullptr_t) {}
    Json(bool b) : kind_(Kind::Bool), bool_(b) {}
    Json(int v) : Json(static_cast<std::int64_t>(v)) {}
    Json(unsigned v) : Json(static_cast<std::uint64_t>(v)) {}
    Json(std::int64_t v);
    Json(std::uint64_t v);
    Json(const char* s) : kind_(Kind::String), string_(s) {}
    Json(std::string s) : kind_(Kind::String), string_(std::move(s)) {}
    static Json array(std::vector<Json> items = {});
    static Json object(Members members = {});
    template <class T> static Json optional(const std::optional<T>& v) {
        return v ? Json(*v) : Json();
    }

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_number() const { return kind_ == Kind::Number; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }

    bool as_bool() const { return bool_; }
    const std::string& as_string() const { return string_; }
    // The number's source text, e.g. "7432", "-3", "1.5e3".
    const std::string& number_text() const { return string_; }
    // The number as a whole number when it is one (no fraction, no exponent) and fits.
    std::optional<std::uint64_t> as_uint() const;
    std::optional<std::int64_t> as_int() const;
    const std::vector<Json>& items() const { return items_; }
    const Members& members() const { return members_; }
    const Json* find(std::string_view key) const;
    Json* find(std::string_view key);

    Json& push(Json item);
    Json& set(std::string key, Json value);

    // Compact text (no white space), UTF-8, keys in order.
    std::string dump() const;

    // Where a value stood in the parsed text (1-based); 0 when built in code.
    int line = 0;
    int column = 0;

  private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    std::string string_;
    std::vector<Json> items_;
    Members members_;
    friend class JsonParser;
};

// Parses exactly one JSON value; white space may surround it, nothing else.
// Errors read like: expected `:` at line 2 column 9
Result<Json> parse_json(std::string_view text);

// A JSON string literal for `text` (quotes included).
std::string json_quote(std::string_view text);

} // namespace tarvik
