#pragma once

// What every command handler shares: its result type and the pieces that let
// a handler choose its sub-command with one exhaustive std::visit.

#include <expected>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"

namespace quorvanta {

using Result = std::expected<void, CliError>;
using Task = boost::asio::awaitable<Result>;

// Lambdas joined into one overload set for std::visit.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// A result that is already known, as an awaitable like the other branches'.
inline Task ready(Result result) {
  co_return std::move(result);
}

}  // namespace quorvanta
