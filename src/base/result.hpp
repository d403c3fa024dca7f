// A value or a message for a person: how every operation in the program reports failure.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tarvik {

// What went wrong, in words. `plain` is the one sentence the owner is shown, when the
// failure has one of the program's own: it says what happened and what to do, so the page
// shows it as it stands. It is empty for a tool's or the system's words, which the page
// puts behind Details under a sentence of its own for the action.
struct Failure {
    std::string message;
    std::string plain;
};

inline Failure fail(std::string message) {
    return Failure{std::move(message), {}};
}

// A failure whose first line is a sentence for the owner; any lines after it are details.
inline Failure fail_plain(std::string message) {
    std::string sentence = message.substr(0, message.find('\n'));
    return Failure{std::move(message), std::move(sentence)};
}

// The same failure with `message` as its words: the owner's sentence, if any, goes along.
inline Failure fail_as(std::string message, const Failure& cause) {
    return Failure{std::move(message), cause.plain};
}

template <class T> class [[nodiscard]] Result {
  public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : data_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Check ok() first: on a failure std::get throws std::bad_variant_access.
    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(data_).message; }
    const Failure& failure() const { return std::get<1>(data_); }

  private:
    std::variant<T, Failure> data_;
};

// Success carries nothing; failure carries the message.
template <> class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Failure failure) : failed_(true), failure_(std::move(failure)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return failure_.message; }
    const Failure& failure() const { return failure_; }

  private:
    bool failed_ = false;
    Failure failure_;
};

using Status = Result<void>;

} // namespace tarvik
