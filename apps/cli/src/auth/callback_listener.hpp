#pragma once

// The loopback HTTP listener that receives the browser's return from the
// identity service during the browser sign-in: "http://127.0.0.1:{port}/callback"
// with the code and the state (or an error) in the query.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.hpp"

namespace quorvanta {

// Tried in this order; the first that can be opened is used.
inline constexpr std::array<std::uint16_t, 3> CALLBACK_PORTS = {8976, 8977, 8978};
// How long the browser has to come back.
inline constexpr std::chrono::seconds CALLBACK_DEADLINE{300};
// How long one connection may take to send its request line.
inline constexpr std::chrono::seconds CALLBACK_READ_TIMEOUT{10};
// Connections served at once; further ones wait in the listener's queue.
inline constexpr std::size_t CALLBACK_MAX_CONNECTIONS = 64;
// The most of a request that is read.
inline constexpr std::size_t CALLBACK_REQUEST_LIMIT = 8192;

inline constexpr std::string_view PAGE_BAD_REQUEST = "Bad request";
inline constexpr std::string_view PAGE_WAITING = "Waiting for authorization…";
inline constexpr std::string_view PAGE_FAILED = "Authorization failed. You can close this tab.";
inline constexpr std::string_view PAGE_SIGNED_IN =
    "Signed in to Quorvanta. You can close this tab and return to the terminal.";
inline constexpr std::string_view PAGE_MISSING_CODE = "Missing authorization code.";

using QueryPair = std::pair<std::string, std::string>;

// What the browser brought back: the identity service's "error", or a code.
// The state is carried either way, so that an error callback is checked
// against the state sent like a code callback is.
struct Callback {
  std::optional<std::string> error;  // the first "error" value
  std::string code;                  // the first "code" value (when no error)
  std::optional<std::string> state;  // the first "state" value
  friend bool operator==(const Callback&, const Callback&) = default;
};

// Opens a listener on 127.0.0.1 at the first of CALLBACK_PORTS that can be
// opened; none gives Other "could not bind any CLI callback port ([8976,
// 8977, 8978]); close whatever is using them and retry".
std::expected<boost::asio::ip::tcp::acceptor, CliError> open_callback_listener(
    const boost::asio::any_io_executor& executor);

// Serves connections concurrently (each on its own, at most
// CALLBACK_MAX_CONNECTIONS at once, so an idle one never delays another) until
// a callback with an "error" or with both "code" and "state" arrives;
// everything else gets its page and the wait goes on. Such a callback gets
// the signed-in page only when its state is `expected_state` and it carries no
// error, the failure page otherwise. An accept failure ends the wait with
// Other "callback accept failed: {}". A connection that has not sent its
// request line within `read_timeout` is judged by what it sent. Connections
// still open when the wait ends are closed.
boost::asio::awaitable<std::expected<Callback, CliError>> wait_for_callback(
    boost::asio::ip::tcp::acceptor& listener, std::string expected_state,
    std::chrono::steady_clock::duration read_timeout);

// wait_for_callback under a deadline; the listener is closed when the wait
// ends, however it ends. The deadline gives Auth "timed out waiting for
// browser sign-in".
boost::asio::awaitable<std::expected<Callback, CliError>> wait_for_callback_within(
    boost::asio::ip::tcp::acceptor& listener, std::string expected_state,
    std::chrono::steady_clock::duration deadline);

// The code of a callback whose state is exactly `expected_state`. A missing or
// different state is Auth "state mismatch on callback (possible CSRF)", also
// for an error callback, so a foreign page cannot put its text on the
// terminal; a genuine error is Auth "authorization denied: {}" with control
// characters removed.
std::expected<std::string, CliError> check_callback(const Callback& callback,
                                                    std::string_view expected_state);

// The callback a request target denotes, or the page that answers it when it
// does not end the wait.
std::expected<Callback, std::string_view> judge_request_line(std::string_view request_line);

// The page that answers a request: the judgement's own page when the request
// does not end the wait, else the signed-in page for a callback that
// check_callback() will accept and the failure page for any other.
std::string_view callback_page(const std::expected<Callback, std::string_view>& verdict,
                               std::string_view expected_state);

// The whole HTTP response that carries a page with `message`.
std::string callback_page_response(std::string_view message);
// Writes the page; a failed write is ignored.
boost::asio::awaitable<void> respond_callback_page(boost::asio::ip::tcp::socket& stream,
                                                   std::string_view message);

// The query pairs of a request target, in order, duplicates and empty pieces included.
std::vector<QueryPair> parse_callback_query(std::string_view target);
// "key=value", both percent-decoded ("+" stays "+"); invalid UTF-8 gives "".
QueryPair split_query_pair(std::string_view piece);

}  // namespace quorvanta
