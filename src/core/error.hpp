// Errors are values: every fallible operation returns Result<T>, whose error
// carries one plain English sentence meant for the user.
#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace peekaroo {

struct Error {
    std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

// The error side of a Result, for `return fail("...")`.
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

// "message: cause", the one form in which a message carries its cause.
inline Error withCause(std::string_view message, const Error& cause) {
    std::string text(message);
    text += ": ";
    text += cause.message;
    return Error{std::move(text)};
}

// An operating-system failure, worded like "mkdir /a/b: Permission denied".
inline Error systemError(std::string_view what, int err = errno) {
    return withCause(what, Error{std::strerror(err)});
}

}  // namespace peekaroo
