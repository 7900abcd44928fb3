#pragma once

// Log text from the platform printed as plain lines in human format: each
// log line once, followed by a line feed, with nothing added. Into a pipe or
// a file the lines go byte for byte, as the service sent them; on a terminal
// they pass escape_log_text, which keeps colours and CRLF endings. In json
// and yaml format the whole reply is rendered instead, so scripts always get
// the service's complete answer. Used by `app logs`, `logs` and `build logs`.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "context.hpp"
#include "output.hpp"

namespace quorvanta {

// A deployment's log reply ({"lines": [...]}): the string elements of
// "lines", in order, anything else in the array skipped; a reply of any other
// shape as pretty JSON.
void print_log_lines(const Context& ctx, const nlohmann::json& reply);

// A build's log reply: the "logs" string when there is one, else the
// "lines" array as print_log_lines prints it, else pretty JSON.
void print_build_logs(const Context& ctx, const nlohmann::json& reply);

// Where the printers' text goes: a terminal gets the log lines filtered.
enum class LogOutput : std::uint8_t { Data, Terminal };

// What the two printers write to standard output, through `write` in pieces
// of about 64 KiB: the output is never held whole.
using LogWrite = std::function<void(std::string_view)>;
void write_log_lines(OutputFormat format, const nlohmann::json& reply, LogOutput output,
                     const LogWrite& write);
void write_build_logs(OutputFormat format, const nlohmann::json& reply, LogOutput output,
                      const LogWrite& write);

// The same texts, collected.
std::string log_lines_text(OutputFormat format, const nlohmann::json& reply, LogOutput output);
std::string build_logs_text(OutputFormat format, const nlohmann::json& reply, LogOutput output);

}  // namespace quorvanta
