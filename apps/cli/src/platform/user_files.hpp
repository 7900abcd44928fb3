#pragma once

// The careful reading and writing of the per-user files (configuration,
// credentials, token cache): atomic replacement, private folders and the
// advisory locks that keep parallel commands from losing each other's
// changes (platform/user_file_lock.hpp). Failures are the whole message the
// user is shown.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvanta::platform {

struct LinkWay;  // platform/link_way.hpp

// No per-user file is anywhere near this size; a larger one is refused rather
// than read into memory.
inline constexpr std::size_t MAX_USER_FILE_SIZE = 1024 * 1024;

// Writes `text` to a temporary file beside `path`, flushes it and renames it
// over `path`, so a crash never leaves a torn file. A symbolic link at `path`
// is followed: the file it points to is replaced, but only when that file
// belongs to the current user. Anything but a regular file at the end of the
// path is refused ("cannot write {path}: not a regular file") and left as it
// is. `mode` is applied to a new file; an existing file keeps its mode unless
// `force_mode`. A text over MAX_USER_FILE_SIZE is refused ("cannot write
// {path}: larger than 1 MiB"), as reading would refuse the file. Failures are
// "cannot write {path}: {reason}", leave the file as it was and no temporary
// file behind. A file that is the root of a mount of its own (a single file
// mounted into a container) cannot be renamed over: it is written where it
// stands, passing only through states that read as the old text or the new
// one (blank lines at its end are nothing to its readers), which only a
// caller holding its lock may do; read_user_file reads such a file under a
// lock of the file's own, so that a read never meets a write half done.
//
// With Save::WhereItStands an existing file is written where it stands even
// where a rename could replace it: another command's answer is due in that
// very file (RequestMark), and a rename would strand it.
enum class Save : std::uint8_t { ByRename, WhereItStands };
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view text, unsigned mode,
                                                   bool force_mode, Save how = Save::ByRename);

// The same save through a link whose way was walked and judged
// (walk_link_way): the file is found, made and replaced in the folder the way
// ends in, held open, never by a path again; written where it stands, it is
// opened from that folder. The file there is judged first (check_linked_file,
// whose refusal is returned as it is), and a file that is not the user's own
// (root's, which is read) is refused: "cannot write {link}: it links to
// {file}, which belongs to another user". What is missing at the end is made
// there; a way that ended early fails with its reason. Other failures are
// "cannot write {link}: {reason}".
std::expected<void, std::string> write_file_atomic(const LinkWay& way, std::string_view text,
                                                   unsigned mode, bool force_mode,
                                                   Save how = Save::ByRename);

// Whether write_file_atomic could replace `path` as it is now (a file that is
// not there passes): the refusals of its failures, before anything is written.
std::expected<void, std::string> check_replaceable(const std::filesystem::path& path);

// What a save does with a symbolic link at the path it writes: follows it
// and replaces the file at its end (write_file_atomic), or removes the link
// and makes a file of its own in its place.
enum class AtLink : std::uint8_t { Follow, Replace };

// Whether a save of `path` is bound to fail for want of write access: the
// folder it is replaced in (or the nearest existing folder it is made in)
// cannot be written or is immutable or append-only, or the file is immutable,
// append-only or on a read-only mount, or it is mounted on its own (and so
// written where it stands) and cannot be written. Which folder and file count
// is `at_link`'s: a link that is replaced leaves its target out. Attributes a
// filesystem does not report are not judged. Failures are "cannot write
// {path}: {reason}"; the kind of file is check_replaceable's to judge.
std::expected<void, std::string> check_writable(const std::filesystem::path& path, AtLink at_link);

// Whether UserFileLock could open a lock file at `path` for writing, or make
// it where it is missing: the file can be written (not immutable, append-only
// or on a read-only mount), or the folder it is made in (the nearest existing
// one) can. A lock of another kind passes: that is UserFileLock::check's to
// judge. Failures are "cannot write {path}: {reason}".
std::expected<void, std::string> check_lock_writable(const std::filesystem::path& path);

// Removes the file at `path` (a link itself, not what it leads to); a missing
// one passes. A file that is the root of a mount of its own cannot be removed
// (EBUSY): it is emptied where it stands instead, which the token cache reads
// as no token.
std::expected<void, std::error_code> remove_user_file(const std::filesystem::path& path);

// Whether a save of `path` (links followed) writes it where it stands, as it
// does a file mounted on its own, rather than replacing it by a rename.
bool written_where_it_stands(const std::filesystem::path& path);

// Whether `path` (links followed) is a file mounted on its own that no folder
// names any more where it is mounted from: replaced there by a rename (as
// quorvanta itself saves an ordinary file) or removed. Its text is what it
// was then, and what is written into it reaches no one; write_file_atomic
// refuses it.
bool replaced_where_mounted(const std::filesystem::path& path);

// What a user does about such a file.
inline constexpr std::string_view REMOUNT_REMEDY =
    "start the container again, or mount the folder that holds it rather than the file";

// Reads a whole per-user file as UTF-8 text; none when it does not exist.
// Only a regular file of at most MAX_USER_FILE_SIZE bytes is read; a FIFO or
// device is refused without waiting on it. A file is read once no write where
// it stands is under way (the file's own lock, OWN_LOCK_BYTE, taken shared; a
// bounded wait, as for a lock, then "locked by another process", whichever
// process holds it). Failures: "cannot read {path}: {reason}".
std::expected<std::optional<std::string>, std::string> read_user_file(
    const std::filesystem::path& path);

// The same read through a link whose way was walked and judged
// (walk_link_way): the file is opened from the folder the way ends in
// (O_NOFOLLOW), judged as opened (check_linked_file, whose refusal is
// returned as it is) and read from that descriptor, so that the file read is
// the one judged. A way that ended at a missing folder reads as no file.
// Failures name the link: "cannot read {link}: {reason}".
std::expected<std::optional<std::string>, std::string> read_user_file(const LinkWay& way);

// Creates `dir` and its missing ancestors; the directories created get mode
// 0700, existing ones are left alone.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

// Refuses a per-user folder that someone else could change, as ssh refuses
// such a ~/.ssh: it must belong to the current user (or root) and be writable
// by no one else; "unsafe permissions on {dir}: ..." names the fix. A folder
// that does not exist passes: the read or write that follows reports it.
std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir);

// What a save's temporary file adds to the name of the file it replaces, and
// six random letters or digits: ".{name}.quorvanta-tmp-k3J9xQ", a name no one
// gives a file by hand.
inline constexpr std::string_view TEMPORARY_MARK = ".quorvanta-tmp-";
inline constexpr std::size_t TEMPORARY_RANDOM_PART = 6;

// Removes the temporary files a save of `path` that was killed before its
// rename left beside it (".{name}.quorvanta-tmp-XXXXXX", regular files of the
// current user): they may hold the secrets of the file. Only a caller that
// holds the file's lock may do this, or it could remove the file of a save in
// progress.
void remove_leftover_temporaries(const std::filesystem::path& path);
// The same beside the file a link's way leads to, where its saves are made.
void remove_leftover_temporaries(const LinkWay& way);

}  // namespace quorvanta::platform
