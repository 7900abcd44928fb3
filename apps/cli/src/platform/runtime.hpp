#pragma once

// The runtime's blocking threads. The command runs as coroutines on one
// io_context; work that would stall it (a libcurl transfer, reading all of
// standard input) runs on a process-wide blocking thread and is awaited, so
// that a race (Ctrl-C, a deadline) can still cancel the awaiting operation.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/cancel_flag.hpp"

namespace quorvanta::platform {

// Hands `job` to a blocking thread. Threads start only when work arrives and
// none is idle, so a command that makes one transfer starts one thread and a
// command that sends nothing starts none; a few more start when jobs overlap
// (a transfer while standard input is read), so none waits on another. They
// are joined at process exit.
void post_blocking(std::move_only_function<void()> job);

namespace detail {

template <class F>
decltype(auto) invoke_blocking(F& f, const CancelFlag& cancel) {
  if constexpr (std::is_invocable_v<F&, const CancelFlag&>) {
    return std::invoke(f, cancel);
  } else {
    return std::invoke(f);
  }
}

template <class F>
using blocking_result_t =
    std::decay_t<decltype(invoke_blocking(std::declval<F&>(), std::declval<const CancelFlag&>()))>;

template <class R, class F>
boost::asio::awaitable<R> run_blocking_impl(F f) {
  namespace asio = boost::asio;
  auto cancel = std::make_shared<CancelFlag>(false);
  auto initiate = [cancel](auto handler, F work) {
    // Cancellation is delivered on the awaiting coroutine's thread; it only
    // raises the flag, and the coroutine still resumes once `work` returns,
    // so nothing the work uses is torn down under it.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([cancel](asio::cancellation_type) { cancel->store(true); });
    }
    // Keeps the io_context running while the only pending thing is this work.
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    post_blocking([cancel, work = std::move(work), handler = std::move(handler),
                   guard = std::move(guard)]() mutable {
      std::optional<R> result;
      std::exception_ptr error;
      try {
        result.emplace(invoke_blocking(work, *cancel));
      } catch (...) {
        error = std::current_exception();
      }
      auto executor = guard.get_executor();
      asio::dispatch(executor,
                     [handler = std::move(handler), error, result = std::move(result)]() mutable {
                       auto done_slot = asio::get_associated_cancellation_slot(handler);
                       if (done_slot.is_connected()) done_slot.clear();
                       std::move(handler)(error, std::move(result));
                     });
    });
  };
  std::optional<R> result =
      co_await asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::exception_ptr, std::optional<R>)>(
          std::move(initiate), asio::use_awaitable, std::move(f));
  co_return std::move(*result);
}

}  // namespace detail

// Runs `f` on the blocking pool and resumes the awaiting coroutine on its own
// executor with f's result. `f` takes either nothing or `const CancelFlag&`;
// the flag is raised when the awaiting operation is cancelled.
template <class F>
boost::asio::awaitable<detail::blocking_result_t<F>> run_blocking(F f) {
  return detail::run_blocking_impl<detail::blocking_result_t<F>>(std::move(f));
}

}  // namespace quorvanta::platform
