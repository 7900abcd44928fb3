#pragma once

// What every command handler shares: its result type and the pieces that let
// a handler choose its sub-command with one exhaustive std::visit.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"

namespace quorvanta {

using Result = std::expected<void, CliError>;
using Task = boost::asio::awaitable<Result>;
// No temporary in an awaited call: g++ 12 frees the temporaries of a co_await
// expression (a converted string, a braced record, another call's result) at
// the wrong time. So the arguments of a call inside co_await are names,
// members, getters, numbers, std::move of a name or by-reference lambdas, and
// the awaited object is not a temporary either; anything else is built in a
// statement of its own, or the request is started in one statement and
// `co_await std::move(request)` follows. Functions returning an awaitable take
// no default arguments. scripts/check-coawait (a test of its own) enforces
// this, except for what it cannot see in the text: a name converted on its way
// into a parameter (a `const char*` given for a `std::string`). Pass the
// parameter's own type.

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

// The count a list footer shows: the elements of an array answer, else 0.
inline std::size_t list_count(const nlohmann::json& answer) {
  return answer.is_array() ? answer.size() : 0;
}

// A member of an object answer when it is a JSON string; none otherwise.
inline std::optional<std::string> string_member(const nlohmann::json& answer, const char* key) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace quorvanta
