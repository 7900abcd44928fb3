#pragma once

// The careful reading and writing of the per-user files (configuration,
// credentials, token cache): every one reached by its way, walked and judged
// (platform/user_files/file_way.hpp), then read, saved by a rename or written where it
// stands from the folder the way ends in; the advisory locks that keep
// parallel commands from losing each other's changes are in
// platform/user_files/user_file_lock.hpp. Failures are the whole message the user is
// shown.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/user_files/file_way.hpp"

namespace quorvanta::platform {

// No per-user file is anywhere near this size; a larger one is refused rather
// than read into memory.
inline constexpr std::size_t MAX_USER_FILE_SIZE = 1024 * 1024;

// Saves `text` as the file at the way's end: a temporary file is made in the
// way's folder, flushed and renamed over the file, so a crash never leaves a
// torn file. The file there is judged first (check_found_file, whose refusal
// is returned as it is); a file a link leads to is written only when it is
// the current user's ("cannot write {path}: it links to {file}, which is
// root's …"). With AtLink::Replace a link at the file's place is removed and
// a file of its own made there. Anything but a regular file is refused
// ("cannot write {path}: not a regular file") and left as it is. `mode` is
// applied to a new file; an existing file keeps its mode unless `force_mode`.
// A text over MAX_USER_FILE_SIZE is refused ("cannot write {path}: larger than
// 1 MiB"), as reading would refuse the file. Failures are "cannot write
// {path}: {reason}", leave the file as it was and no temporary file behind. A
// file that is the root of a mount of its own (a single file mounted into a
// container) cannot be renamed over: it is written where it stands, passing
// only through states that read as the old text or the new one (blank lines
// at its end are nothing to its readers), which only a caller holding its
// lock may do; read_user_file reads such a file under a lock of the file's
// own, so that a read never meets a write half done.
//
// With Save::WhereItStands an existing file is written where it stands even
// where a rename could replace it: another command's answer is due in that
// very file (RequestMark), and a rename would strand it.
//
// A program that keeps no lock (a user's `cp` over the file) may write a file
// written where it stands during the save. Each step of the save looks first
// whether the file still holds what the step before left there, and what
// another program wrote is never written over nor cut: the save then makes
// `remake` (its change, made on the text the file holds) on that text, again
// each time the file is found written, at most five times. Without `remake`,
// or where it gives a reason for not making the change, the file is left as
// that program wrote it and the save fails: "cannot write {path}: another
// program wrote it during this save, and what it wrote was kept: {reason}".
// The new file a rename brings carries no ACL of its own (one a default ACL
// of the folder would give it), only its mode.
//
// `remake` gives the text to write over `now`, none where `now` holds the
// change already, or the reason the change cannot be made on it. Given, it
// makes even the first text a save where the file stands writes, from what
// the save reads there: `text` where no one wrote the file since the caller
// read it.
using Remake =
    std::function<std::expected<std::optional<std::string>, std::string>(std::string_view now)>;
enum class Save : std::uint8_t { ByRename, WhereItStands };
std::expected<void, std::string> write_file_atomic(const FileWay& way, std::string_view text,
                                                   unsigned mode, bool force_mode,
                                                   Save how = Save::ByRename,
                                                   const Remake& remake = {});
// The same on a way walked here (walk_user_file), whose refusal is returned
// as it is.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view text, unsigned mode,
                                                   bool force_mode, Save how = Save::ByRename,
                                                   AtLink at_link = AtLink::Follow);

// Whether write_file_atomic could replace the file at the way's end as it is
// now (a file that is not there passes): the refusals of its failures, before
// anything is written.
std::expected<void, std::string> check_replaceable(const FileWay& way);

// Whether a save at the way's end is bound to fail for want of write access:
// the folder it is replaced in (or the nearest existing folder it is made in)
// cannot be written or is immutable or append-only, or the file is immutable,
// append-only or on a read-only mount, or it is written where it stands (a
// file mounted on its own; with `in_place_too`, any file, as a save while
// another command's request is out is) and cannot be written. A link that is
// replaced (AtLink::Replace) leaves its target out. Attributes a filesystem
// does not report are not judged. Failures are "cannot write {path}:
// {reason}"; the kind of file is check_replaceable's to judge.
std::expected<void, std::string> check_writable(const FileWay& way, bool in_place_too = false);

// Whether UserFileLock could open a lock file at `path` for writing, or make
// it where it is missing: the file can be written (not immutable, append-only
// or on a read-only mount), or the folder it is made in (the nearest existing
// one) can. A lock of another kind passes: that is UserFileLock::check's to
// judge. Failures are "cannot write {path}: {reason}", or the way's refusal.
std::expected<void, std::string> check_lock_writable(const std::filesystem::path& path);

// Removes what is at the way's end (with AtLink::Replace, a link itself, not
// what it leads to); a missing one passes. A file that is the root of a mount
// of its own cannot be removed (EBUSY): it is emptied where it stands
// instead, which the token cache reads as no token.
std::expected<void, std::error_code> remove_user_file(const FileWay& way);

// Whether a save at the way's end writes the file where it stands, as it
// does a file mounted on its own, rather than replacing it by a rename.
bool written_where_it_stands(const FileWay& way);

// Whether the file at the way's end is mounted on its own and no folder
// names it any more where it is mounted from: replaced there by a rename (as
// quorvanta itself saves an ordinary file) or removed. Its text is what it
// was then, and what is written into it reaches no one; write_file_atomic
// refuses it.
bool replaced_where_mounted(const FileWay& way);

// What a user does about such a file.
inline constexpr std::string_view REMOUNT_REMEDY =
    "start the container again, or mount the folder that holds it rather than the file";

// Reads the file at the way's end as UTF-8 text; none when it does not exist
// (nor, with AtLink::Replace, where a link stands in its place). It is opened
// from the way's folder, judged as opened (check_found_file, whose refusal is
// returned as it is) and read from that descriptor, so that the file read is
// the one judged. Only a regular file of at most MAX_USER_FILE_SIZE bytes is
// read; a FIFO or device is refused without being opened. A file is read once
// no write where it stands is under way (the file's own lock, OWN_LOCK_BYTE,
// taken shared; a bounded wait, as for a lock, then "locked by another
// process", whichever process holds it). Failures: "cannot read {path}:
// {reason}".
std::expected<std::optional<std::string>, std::string> read_user_file(const FileWay& way);
// The same on a way walked here, whose refusal is returned as it is.
std::expected<std::optional<std::string>, std::string> read_user_file(
    const std::filesystem::path& path, AtLink at_link = AtLink::Follow);

// Creates `dir` and its missing ancestors; the directories created get mode
// 0700, existing ones are left alone.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

// Where create_private_dirs failed for want of the right to make a folder
// (a HOME of `/`, a read-only one): "cannot make {folder}: {reason}; set HOME
// or {XDG_CONFIG_HOME|XDG_CACHE_HOME} to a folder you can write", naming the
// folder that could not be made. None for any other failure.
std::optional<std::string> unmade_folder(const std::filesystem::path& dir, std::error_code error);

// Refuses a per-user folder whose way, or which itself, someone else could
// change (walk_user_folder). A folder that does not exist passes: the read or
// write that follows reports it.
std::expected<void, std::string> check_user_folder(const std::filesystem::path& dir);

// What a save's temporary file adds to the name of the file it replaces, and
// six random letters or digits: ".{name}.quorvanta-tmp-k3J9xQ", a name no one
// gives a file by hand.
inline constexpr std::string_view TEMPORARY_MARK = ".quorvanta-tmp-";
inline constexpr std::size_t TEMPORARY_RANDOM_PART = 6;

// Removes the temporary files a save that was killed before its rename left
// beside the file at the way's end (".{name}.quorvanta-tmp-XXXXXX", regular
// files of the current user): they may hold the secrets of the file. Only a
// caller that holds the file's lock may do this, or it could remove the file
// of a save in progress.
void remove_leftover_temporaries(const FileWay& way);

}  // namespace quorvanta::platform
