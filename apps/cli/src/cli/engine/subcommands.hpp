#pragma once

// The sub-commands of a command as one table. Each entry is a sub-command's
// name, its one-line help, what it declares and the reader of its record, so
// a sub-command cannot be defined without being read, nor read as another.
// The table is typed by the command's variant: entry N reads the variant's
// alternative N, one entry an alternative, which the compiler checks. A
// record's variant index is therefore its sub-command's place in help.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "cli/engine/engine.hpp"

namespace quorvanta::cli {

// What a reader gives: the record, or the reader-error message.
template <class Record>
using Read = std::expected<Record, std::string>;

// One sub-command whose matches read into `Record`.
template <class Record>
struct Subcommand {
  std::string_view name;
  std::string_view about;
  // Adds the args, long texts and settings; the name and about are already set.
  void (*declare)(Command&);
  Read<Record> (*read)(const Matches&);
};

// For a sub-command without arguments of its own.
inline void no_arguments(Command&) {}
template <class Record>
Read<Record> read_empty(const Matches&) {
  return Record{};
}
// For a sub-command whose record is its one required "id" argument.
template <class Record>
Read<Record> read_id(const Matches& m) {
  auto id = required_one(m, "id");
  if (!id) return std::unexpected(id.error());
  return Record{std::move(*id)};
}

namespace detail {
inline void add_entry(Command& parent, std::string_view name, std::string_view about,
                      void (*declare)(Command&)) {
  Command cmd{std::string(name)};
  cmd.about = std::string(about);
  declare(cmd);
  parent.add_subcommand(std::move(cmd));
}
}  // namespace detail

template <class Variant>
class SubcommandTable;

template <class... Records>
class SubcommandTable<std::variant<Records...>> {
 public:
  using Variant = std::variant<Records...>;

  constexpr SubcommandTable(Subcommand<Records>... entries) : entries_(entries...) {}

  // Adds every sub-command to `cmd`, in table order.
  void define(Command& cmd) const {
    std::apply(
        [&cmd](const auto&... e) { (detail::add_entry(cmd, e.name, e.about, e.declare), ...); },
        entries_);
  }

  // The record of the sub-command chosen in `m`, as a `Result` made from the
  // variant (the variant itself, or a record holding it). Matches that name no
  // sub-command, or one not in the table, mean the definition and the table
  // disagree: the reader-error messages say which.
  template <class Result = Variant>
  Read<Result> read(const Matches& m) const {
    const std::string* name = m.subcommand_name();
    const Matches* sub = m.subcommand_matches();
    if (name == nullptr || sub == nullptr) return std::unexpected(missing_subcommand_message());
    std::optional<Read<Result>> result;
    std::apply(
        [&](const auto&... e) {
          (void)((e.name == *name && (result.emplace(read_entry<Result>(e, *sub)), true)) || ...);
        },
        entries_);
    if (!result) return std::unexpected(unrecognized_subcommand_message(*name));
    return std::move(*result);
  }

 private:
  template <class Result, class Record>
  static Read<Result> read_entry(const Subcommand<Record>& entry, const Matches& m) {
    auto record = entry.read(m);
    if (!record) return std::unexpected(std::move(record.error()));
    return Result{Variant(std::in_place_type<Record>, std::move(*record))};
  }

  std::tuple<Subcommand<Records>...> entries_;
};

}  // namespace quorvanta::cli
