/*
 * Holds a JSON value as a tree, reads it from text and writes it back without blanks. Reading runs
 * from parse_json through document() to value(), which calls itself for list items and goes
 * through object() for members, all moving one shared cursor. A step that fails stores its message
 * with the position in error_ and returns false, which the callers pass up until document() turns
 * it into a failed Result. Numbers stay as their text, so dump() repeats them as read and only
 * as_int() and as_uint() convert them.
 */
#include "base/json.hpp"

#include <charconv>
#include <cstdio>
#include <set>

#include "base/text.hpp"

namespace tarvik {

// The decimal text goes into string_, where the parser puts a number too. This way all 64 bits
// survive, while a double would round above 2^53.
Json::Json(std::int64_t v) : kind_(Kind::Number), string_(std::to_string(v)) {}
Json::Json(std::uint64_t v) : kind_(Kind::Number), string_(std::to_string(v)) {}

Json Json::array(std::vector<Json> items) {
    Json j;
    j.kind_ = Kind::Array;
    j.items_ = std::move(items);
    return j;
}

Json Json::object(Members members) {
    Json j;
    j.kind_ = Kind::Object;
    j.members_ = std::move(members);
    return j;
}

// Works on the spelling, not the value: 1.0, 1e3 and -0 give nothing, though they are whole
// numbers. 18446744073709551616, one past the largest value, gives nothing either, as from_chars
// reports it out of range.
std::optional<std::uint64_t> Json::as_uint() const {
    if (kind_ != Kind::Number || string_.find_first_of(".eE-") != std::string::npos) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(string_.data(), string_.data() + string_.size(), v);
    if (ec != std::errc() || p != string_.data() + string_.size()) {
        return std::nullopt;
    }
    return v;
}

// Unlike as_uint() this takes a minus sign, but its range ends at 9223372036854775807; the next
// number up is read by as_uint() alone.
std::optional<std::int64_t> Json::as_int() const {
    if (kind_ != Kind::Number || string_.find_first_of(".eE") != std::string::npos) {
        return std::nullopt;
    }
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(string_.data(), string_.data() + string_.size(), v);
    if (ec != std::errc() || p != string_.data() + string_.size()) {
        return std::nullopt;
    }
    return v;
}

// Walks the members in order and returns a pointer into members_, or null when the key is absent.
// Adding a member can move the storage, so don't keep the pointer across a set().
const Json* Json::find(std::string_view key) const {
    for (const auto& [k, v] : members_) {
        if (k == key) {
            return &v;
        }
    }
    return nullptr;
}

Json* Json::find(std::string_view key) {
    return const_cast<Json*>(std::as_const(*this).find(key));
}

Json& Json::push(Json item) {
    items_.push_back(std::move(item));
    return *this;
}

// Replaces a present key's value in its old place, otherwise appends, so keys stay unique and in
// order of first use. The kind is not changed: call it on a value made by Json::object, since
// dump() writes members for that kind only.
Json& Json::set(std::string key, Json value) {
    for (auto& [k, v] : members_) {
        if (k == key) {
            v = std::move(value);
            return *this;
        }
    }
    members_.emplace_back(std::move(key), std::move(value));
    return *this;
}

std::string json_quote(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and fall under the 0x20 test
        // below. As unsigned it passes through, so UTF-8 text is written unescaped.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

// Recurses once per level. Members and items come out in stored order, so reading the result and
// dumping it again gives the same text.
std::string Json::dump() const {
    switch (kind_) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return bool_ ? "true" : "false";
    case Kind::Number:
        return string_;
    case Kind::String:
        return json_quote(string_);
    case Kind::Array: {
        std::string out = "[";
        for (std::size_t i = 0; i < items_.size(); ++i) {
            out += (i ? "," : "") + items_[i].dump();
        }
        return out + "]";
    }
    case Kind::Object: {
        std::string out = "{";
        for (std::size_t i = 0; i < members_.size(); ++i) {
            out += (i ? "," : "") + json_quote(members_[i].first) + ":" + members_[i].second.dump();
        }
        return out + "}";
    }
    }
    return "null";
}

// Reads one text once. It holds only a view, so the text must outlive the parser; the tree gets
// copies and does not depend on it afterwards.
class JsonParser {
  public:
    explicit JsonParser(std::string_view text) : s_(text) {}

    Result<Json> document() {
        skip_ws();
        Json v;
        if (!value(v, 0)) {
            return fail(error_);
        }
        skip_ws();
        if (i_ < s_.size()) {
            return fail(at("trailing characters"));
        }
        return v;
    }

  private:
    std::string_view s_;
    std::size_t i_ = 0;
    // Line and column, counted from 1, of the byte at i_.
    int line_ = 1;
    int col_ = 1;
    std::string error_;

    std::string at(const std::string& what) {
        return what + " at line " + std::to_string(line_) + " column " + std::to_string(col_);
    }
    // Takes the position from the cursor, so it must be called before moving past the spot to
    // report. Returns false so that a step can fail with a single return.
    bool error(const std::string& what) {
        error_ = at(what);
        return false;
    }
    // Moves the cursor by one byte; i_ must be below the size. Changing i_ elsewhere would break
    // the positions. UTF-8 continuation bytes don't count as columns: é takes two bytes but one
    // column.
    void advance() {
        if (s_[i_] == '\n') {
            ++line_, col_ = 1;
        } else if ((static_cast<unsigned char>(s_[i_]) & 0xC0) != 0x80) {
            ++col_;
        }
        ++i_;
    }
    void skip_ws() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
            advance();
        }
    }
    bool literal(std::string_view word) {
        // substr stops at the end of the text, so a cut "tru" simply compares unequal. Letters
        // after the word are left for the caller: "truex" ends in "trailing characters".
        if (s_.substr(i_, word.size()) != word) {
            return error("expected value");
        }
        for (std::size_t k = 0; k < word.size(); ++k) {
            advance();
        }
        return true;
    }

    // Chooses by the first character. Blanks must be skipped beforehand, and out must be newly
    // made: the null case sets no kind, and list items are appended to what is there.
    bool value(Json& out, int depth) {
        // Bounds the stack that nested input can use, here and later in dump(). The outermost
        // value has depth 0, so the 130th in a chain is refused.
        if (depth > 128) {
            return error("recursion limit exceeded");
        }
        if (i_ >= s_.size()) {
            return error("EOF while parsing a value");
        }
        out.line = line_;
        out.column = col_;
        char c = s_[i_];
        if (c == '{') {
            return object(out, depth);
        }
        if (c == '[') {
            out.kind_ = Json::Kind::Array;
            advance();
            skip_ws();
            // The empty list is handled before the loop, which demands a value on each pass. That
            // is how "[1,]" is refused, with "expected value" at the bracket.
            if (i_ < s_.size() && s_[i_] == ']') {
                advance();
                return true;
            }
            for (;;) {
                skip_ws();
                Json item;
                if (!value(item, depth + 1)) {
                    return false;
                }
                out.items_.push_back(std::move(item));
                skip_ws();
                if (i_ >= s_.size()) {
                    return error("EOF while parsing a list");
                }
                if (s_[i_] == ',') {
                    advance();
                    continue;
                }
                if (s_[i_] == ']') {
                    advance();
                    return true;
                }
                return error("expected `,` or `]`");
            }
        }
        if (c == '"') {
            out.kind_ = Json::Kind::String;
            return string(out.string_);
        }
        if (c == 't') {
            out.kind_ = Json::Kind::Bool, out.bool_ = true;
            return literal("true");
        }
        if (c == 'f') {
            out.kind_ = Json::Kind::Bool, out.bool_ = false;
            return literal("false");
        }
        if (c == 'n') {
            return literal("null");
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            return number(out);
        }
        return error("expected value");
    }

    // Checks the JSON spelling and keeps the text unconverted, so 1.50 stays 1.50 and long numbers
    // lose no digits. digits() returns how many it passed; 0 means a required digit is missing.
    bool number(Json& out) {
        std::size_t start = i_;
        auto digits = [&] {
            std::size_t n = 0;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
                advance(), ++n;
            }
            return n;
        };
        if (s_[i_] == '-') {
            advance();
        }
        // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
        if (i_ < s_.size() && s_[i_] == '0') {
            advance();
            if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
                return error("invalid number");
            }
        } else if (digits() == 0) {
            return error("invalid number");
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            advance();
            if (digits() == 0) {
                return error("invalid number");
            }
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            advance();
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
                advance();
            }
            if (digits() == 0) {
                return error("invalid number");
            }
        }
        out.kind_ = Json::Kind::Number;
        out.string_ = std::string(s_.substr(start, i_ - start));
        return true;
    }

    // Reads four hex digits, each shifting the value by 16: 20AC gives 8364. A digit value of 16
    // marks a character that is not hex.
    bool hex4(unsigned& v) {
        v = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) {
                return error("EOF while parsing a string");
            }
            char c = s_[i_];
            unsigned d = (c >= '0' && c <= '9')   ? unsigned(c - '0')
                         : (c >= 'a' && c <= 'f') ? unsigned(c - 'a' + 10)
                         : (c >= 'A' && c <= 'F') ? unsigned(c - 'A' + 10)
                                                  : 16u;
            if (d == 16) {
                return error("invalid escape");
            }
            v = v * 16 + d;
            advance();
        }
        return true;
    }

    bool string(std::string& out) {
        advance(); // opening quote
        // Start of the stretch not yet copied. Plain bytes are appended a stretch at a time, at an
        // escape or the closing quote, and not one by one.
        std::size_t run = i_;
        for (;;) {
            if (i_ >= s_.size()) {
                return error("EOF while parsing a string");
            }
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                out.append(s_.substr(run, i_ - run));
                advance();
                break;
            }
            if (c < 0x20) {
                return error("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                advance();
                continue;
            }
            out.append(s_.substr(run, i_ - run));
            advance();
            if (i_ >= s_.size()) {
                return error("EOF while parsing a string");
            }
            char e = s_[i_];
            advance();
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(cp)) {
                    return false;
                }
                // Characters above U+FFFF come as two escapes, high half first. D83D and DE00 give
                // 0x10000 + 0xF400 + 0x200 = 0x1F600. Half a pair has no valid UTF-8 form and is
                // refused.
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    unsigned lo = 0;
                    if (s_.substr(i_, 2) != "\\u") {
                        return error("unpaired surrogate in string");
                    }
                    advance(), advance();
                    if (!hex4(lo)) {
                        return false;
                    }
                    if (lo < 0xDC00 || lo > 0xDFFF) {
                        return error("unpaired surrogate in string");
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return error("unpaired surrogate in string");
                }
                std::string enc;
                // Encodes the code point as one to four UTF-8 bytes: 20AC becomes E2 82 AC.
                if (cp < 0x80) {
                    enc += char(cp);
                } else if (cp < 0x800) {
                    enc += char(0xC0 | (cp >> 6)), enc += char(0x80 | (cp & 0x3F));
                } else if (cp < 0x10000) {
                    enc += char(0xE0 | (cp >> 12)), enc += char(0x80 | ((cp >> 6) & 0x3F));
                    enc += char(0x80 | (cp & 0x3F));
                } else {
                    enc += char(0xF0 | (cp >> 18)), enc += char(0x80 | ((cp >> 12) & 0x3F));
                    enc += char(0x80 | ((cp >> 6) & 0x3F)), enc += char(0x80 | (cp & 0x3F));
                }
                out += enc;
                break;
            }
            default:
                return error("invalid escape");
            }
            // The next stretch begins after the escape; otherwise its raw letters would be copied
            // as well.
            run = i_;
        }
        return true;
    }

    bool object(Json& out, int depth) {
        out.kind_ = Json::Kind::Object;
        // The keys read so far, for the duplicate check: a message of many keys must not cost
        // the square of their number (and a sorted set cannot be flooded as a hash can).
        std::set<std::string, std::less<>> keys;
        advance();
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') {
            advance();
            return true;
        }
        for (;;) {
            skip_ws();
            if (i_ >= s_.size()) {
                return error("EOF while parsing an object");
            }
            if (s_[i_] != '"') {
                return error("key must be a string");
            }
            // Kept before string() moves on, so a duplicate is reported where the second key
            // starts: column 8 in {"a":1,"a":2}.
            int kl = line_, kc = col_;
            std::string key;
            if (!string(key)) {
                return false;
            }
            if (!keys.insert(key).second) {
                error_ = "duplicate field `" + key + "` at line " + std::to_string(kl) +
                         " column " + std::to_string(kc);
                return false;
            }
            skip_ws();
            if (i_ >= s_.size() || s_[i_] != ':') {
                return error(i_ >= s_.size() ? "EOF while parsing an object" : "expected `:`");
            }
            advance();
            skip_ws();
            Json v;
            if (!value(v, depth + 1)) {
                return false;
            }
            out.members_.emplace_back(std::move(key), std::move(v));
            skip_ws();
            if (i_ >= s_.size()) {
                return error("EOF while parsing an object");
            }
            if (s_[i_] == ',') {
                // Back at the top a quote is required, so a comma before the closing brace fails
                // with "key must be a string".
                advance();
                continue;
            }
            if (s_[i_] == '}') {
                advance();
                return true;
            }
            return error("expected `,` or `}`");
        }
    }
};

Result<Json> parse_json(std::string_view text) {
    return JsonParser(text).document();
}

} // namespace tarvik
