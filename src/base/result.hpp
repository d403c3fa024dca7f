// A value or a message for a person: how every operation in the program reports failure.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tarvik {

// A type of its own, so that returning a failure from a Result<std::string> cannot be mistaken for
// returning a string value.
struct Failure {
    std::string message;
};

inline Failure fail(std::string message) {
    return Failure{std::move(message)};
}

template <class T> class [[nodiscard]] Result {
  public:
    // The alternatives are picked by index, not by type, because with T = std::string both hold
    // the same type.
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : data_(std::in_place_index<1>, std::move(failure.message)) {}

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

    // Only for a failed result; on a success this throws, whereas Result<void> returns an empty
    // string.
    const std::string& error() const { return std::get<1>(data_); }

  private:
    std::variant<T, std::string> data_;
};

// Success carries nothing; failure carries the message.
template <> class [[nodiscard]] Result<void> {
  public:
    // A default-built result is a success, so `return {};` ends a Status function well.
    Result() = default;
    Result(Failure failure) : failed_(true), message_(std::move(failure.message)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return message_; }

  private:
    bool failed_ = false;
    std::string message_;
};

using Status = Result<void>;

} // namespace tarvik
