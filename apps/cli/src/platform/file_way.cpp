// The way to a per-user file, walked by descriptors: nothing on it can be
// swapped between its judging and the read, lock or save that follows, which
// go from the folder descriptor it ends in.

#include "platform/file_way.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "platform/write_access.hpp"

namespace quorvanta::platform {

namespace fs = std::filesystem;

namespace {

// The kernel follows at most as many.
constexpr int MAX_LINKS = 40;

// Why others may write what `st` describes (others_may_write said so).
std::string mode_text(const struct stat& st, OthersWrite by) {
  return fmt::format(
      "writable by {} (mode {:04o})",
      by == OthersWrite::ByAcl ? "the users or groups its ACL names" : "group or others",
      st.st_mode & 07777);
}

std::string owner_text(uid_t owner, uid_t me) {
  return fmt::format("owned by uid {}, not by the current user (uid {})", owner, me);
}

bool mine_or_roots(uid_t owner, uid_t me) {
  return owner == me || owner == 0;
}

// The variable that moves the folder a path is in to one of the user's own:
// the token cache's, or the configuration's.
std::string_view folder_variable(const fs::path& path) {
  std::optional<fs::path> cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') {
    cache = fs::path(xdg);
  } else if (auto home = home_folder()) {
    cache = *home / ".cache";
  }
  if (cache) {
    const fs::path inside = path.lexically_normal().lexically_relative(cache->lexically_normal());
    if (!inside.empty() && *inside.begin() != "..") return "XDG_CACHE_HOME";
  }
  return "XDG_CONFIG_HOME";
}

// What someone else could change on the way, and why.
struct Exposure {
  fs::path what;      // the folder or the file
  std::string about;  // "the folder of {entry}", or empty for the file itself
  std::string reason;
  uid_t owner = 0;
  bool is_file = false;
};

// "the link", or "the link {path}" where it is not the path given.
std::string the_link(const FileWay& way) {
  const fs::path given = fs::absolute(way.path).lexically_normal();
  if (way.first_link == given) return "the link";
  return "the link " + way.first_link.string();
}

// The refusal of `exposed`, with what the user can do about it: take group
// and others' write away from what is the user's; else, on a linked way,
// remove the link, or copy the file it leads to where that file is root's
// and nothing on its way is another user's (their content is never to be
// adopted); on a way of no link, replace a file of someone else's by one's
// own, or move the folder to one of one's own.
std::string refusal(const Exposure& exposed, const FileWay& way, bool roots_file) {
  const uid_t me = ::geteuid();
  const std::string link = the_link(way);
  std::string fix;
  if (exposed.owner == me) {
    fix = fmt::format("run `chmod go-w {}`", exposed.what.string());
    if (way.linked()) {
      // A link met on the way leads to a folder.
      fix += fmt::format(", or replace {} by a {} of your own", link,
                         link == "the link" ? "file" : "folder");
    }
  } else if (way.linked()) {
    fix =
        roots_file && !way.foreign && !exposed.is_file
            ? fmt::format("copy {} into a file of your own in place of {}", way.file.string(), link)
            : fmt::format("remove {}", link);
  } else if (exposed.is_file) {
    fix = "replace it by a file of your own";
  } else {
    // Root's folder is not the user's to change; another user's may have
    // been planted.
    fix = fmt::format("{}set {} to a folder of your own",
                      exposed.owner == 0 ? "" : "remove it if you did not create it, or ",
                      folder_variable(way.path));
  }
  // On a way of no link, the place named says it all.
  std::string about;
  if (way.linked()) {
    about = fmt::format(" ({}{}linked from {})", exposed.about, exposed.about.empty() ? "" : ", ",
                        way.path.string());
  }
  return fmt::format("unsafe permissions on {}{}: {}; {}", exposed.what.string(), about,
                     exposed.reason, fix);
}

// The home folder and every folder above it: the steps into them are not
// judged, nor those out of the home folder (the first). None without a home
// folder that exists: every step is then judged.
std::vector<FileIdentity> home_and_above() {
  std::vector<FileIdentity> found;
  const auto home = home_folder();
  if (!home) return found;
  std::error_code ec;
  const fs::path real = fs::canonical(*home, ec);
  if (ec) return found;
  for (fs::path folder = real;; folder = folder.parent_path()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) found.push_back(identity_of(st));
    if (folder == folder.parent_path()) break;
  }
  return found;
}

// The names a path is made of; "." last where it ends with a slash, which
// only a folder may.
std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> names;
  std::size_t start = 0;
  while (start < path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (!names.empty() && path.ends_with('/')) names.push_back(".");
  return names;
}

// What the link `fd` (opened O_PATH | O_NOFOLLOW) holds.
std::expected<std::string, std::error_code> link_text(int fd) {
  std::string text(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(fd, "", text.data(), text.size());
  if (length < 0) return std::unexpected(system_error(errno));
  if (static_cast<std::size_t>(length) == text.size()) {
    return std::unexpected(system_error(ENAMETOOLONG));
  }
  // An empty link names nothing, as the kernel has it.
  if (length == 0) return std::unexpected(system_error(ENOENT));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// Whether `folder` is in /proc, where a link (a descriptor's, a process's
// root) may lead where its text does not say.
bool in_proc(int folder) {
  struct statfs fs {};
  return ::fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// A folder the walk stands in: open, what it is, and where it really is.
struct Folder {
  UniqueFd fd;
  struct stat st {};
  fs::path real;
};

class Walk {
 public:
  Walk(fs::path path, AtLink at_link) : home_(home_and_above()) {
    way_.path = std::move(path);
    way_.at_link = at_link;
  }

  // Walks `way_.path`; with `folder_itself`, the folder it ends at is also
  // judged as the folder of entries yet to come.
  std::expected<FileWay, std::string> run(bool folder_itself) {
    walk();
    if (folder_itself && !way_.stopped && !folders_.empty()) {
      const Folder& folder = folders_.back();
      if (std::ranges::find(home_, identity_of(folder.st)) == home_.end()) {
        judge(folder, folder.real, nullptr);
      }
    }
    if (!exposed_) return std::move(way_);
    // The file at the end, for what root's folders and files leave the user to do.
    struct stat st {};
    const bool roots_file =
        way_.folder &&
        ::fstatat(way_.folder.get(), way_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == 0;
    return std::unexpected(refusal(*exposed_, way_, roots_file));
  }

 private:
  void walk() {
    Folder root{UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), {}, "/"};
    if (!root.fd || ::fstat(root.fd.get(), &root.st) != 0) return stop(errno);
    folders_.push_back(std::move(root));
    const fs::path absolute = way_.path.is_absolute() ? way_.path : fs::absolute(way_.path);
    std::deque<std::string> pending = components(absolute.string());
    int links = 0;
    while (!pending.empty()) {
      const std::string name = std::move(pending.front());
      pending.pop_front();
      const bool last = pending.empty();
      if (name == "." || name == "..") {
        if (name == ".." && folders_.size() > 1) folders_.pop_back();
        if (last) return arrive(".");
        continue;
      }
      const Folder& folder = folders_.back();
      const fs::path real = folder.real / name;
      UniqueFd entry(::openat(folder.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!entry) {
        const int error = errno;
        // Nothing is taken from the folder yet; what comes there is judged
        // when met. A folder that cannot be entered is judged all the same:
        // whose it is says more than the system's refusal.
        judge(folder, real, nullptr);
        if (error != ENOENT) return stop(error);
        arrive(name);
        if (!last) stop(error);
        return;
      }
      struct stat st {};
      if (::fstat(entry.get(), &st) != 0) return stop(errno);
      judge(folder, real, &st);
      if (S_ISLNK(st.st_mode) && !(last && way_.at_link == AtLink::Replace)) {
        if (++links > MAX_LINKS) return stop(ELOOP);
        if (way_.first_link.empty()) way_.first_link = real;
        if (in_proc(folder.fd.get()) && !leads_to_regular_file(folder.fd.get(), name)) {
          way_.not_regular = true;
          return stop(ENOENT);
        }
        auto target = link_text(entry.get());
        if (!target) return stop(target.error().value());
        if (target->starts_with('/')) folders_.resize(1);
        std::deque<std::string> names = components(*target);
        pending.insert(pending.begin(), names.begin(), names.end());
        if (pending.empty()) return arrive(".");  // a link to "/"
        continue;
      }
      if (last) return arrive(name);
      if (!S_ISDIR(st.st_mode)) return stop(ENOTDIR);
      folders_.push_back(Folder{std::move(entry), st, real});
    }
  }

  // Whether the kernel, following `name` in `folder` itself, finds a regular
  // file or a folder: a /proc link to a pipe or a socket names none.
  static bool leads_to_regular_file(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, 0) != 0) return true;  // the walk finds nothing too
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
  }

  // The way ends at `name` in the folder it stands in.
  void arrive(std::string name) {
    Folder& folder = folders_.back();
    way_.file = name == "." ? folder.real : folder.real / name;
    way_.name = std::move(name);
    // A copy: the folder may still be judged as the folder of entries to come.
    way_.folder = UniqueFd(::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0));
  }

  void stop(int error) { way_.stopped = system_error(error); }

  // Judges the step "`folder` gives `entry`" (none: nothing there), keeping
  // the first that fails.
  void judge(const Folder& folder, const fs::path& real, const struct stat* entry) {
    const uid_t me = ::geteuid();
    const struct stat& st = folder.st;
    const bool into_home =
        entry != nullptr && std::ranges::find(home_, identity_of(*entry)) != home_.end();
    const bool out_of_home = !home_.empty() && identity_of(st) == home_.front();
    if (into_home || out_of_home) return;
    if (!mine_or_roots(st.st_uid, me) ||
        (entry != nullptr && S_ISLNK(entry->st_mode) && !mine_or_roots(entry->st_uid, me))) {
      way_.foreign = true;
    }
    if (exposed_) return;
    const std::string about = fmt::format("the folder of {}", real.string());
    if (!mine_or_roots(st.st_uid, me)) {
      exposed_ = Exposure{folder.real, about, owner_text(st.st_uid, me), st.st_uid};
      return;
    }
    const OthersWrite by = others_may_write(folder.fd.get(), st, me);
    if (by == OthersWrite::No) return;
    // In a sticky folder only its owner, root and the entry's owner can
    // rename or remove the entry.
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    if (sticky && (entry == nullptr || mine_or_roots(entry->st_uid, me))) return;
    std::string reason = mode_text(st, by);
    if (sticky) {
      reason += fmt::format(", and {} is owned by uid {}, who can replace it", real.string(),
                            entry->st_uid);
    }
    exposed_ = Exposure{folder.real, about, std::move(reason), st.st_uid};
  }

  std::vector<FileIdentity> home_;
  std::vector<Folder> folders_;
  FileWay way_;
  std::optional<Exposure> exposed_;
};

}  // namespace

std::optional<fs::path> home_folder() {
  const char* value = std::getenv("HOME");
  if (value == nullptr || *value != '/') return std::nullopt;
  return fs::path(value);
}

std::expected<FileWay, std::string> walk_user_file(const fs::path& path, AtLink at_link) {
  return Walk(path, at_link).run(false);
}

std::expected<FileWay, std::string> walk_user_folder(const fs::path& folder) {
  return Walk(folder / ".", AtLink::Follow).run(true);
}

std::expected<UniqueFd, std::string> open_found_file(const FileWay& way, int flags,
                                                     struct stat& st) {
  if (way.not_regular) return std::unexpected(std::string(NOT_REGULAR));
  if (way.stopped) {
    if (way.stopped.value() == ENOENT) return UniqueFd();
    return std::unexpected(way.stopped.message());
  }
  const int folder = way.folder.get();
  if (::fstatat(folder, way.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return UniqueFd();
    return std::unexpected(system_error(errno).message());
  }
  if (S_ISLNK(st.st_mode) && way.at_link == AtLink::Replace) {
    // Not read, and replaced by a save; but what is not a regular file where
    // the kernel would follow it is refused, as it would be at that place.
    struct stat led {};
    if (::fstatat(folder, way.name.c_str(), &led, 0) == 0 && !S_ISREG(led.st_mode)) {
      return std::unexpected(std::string(NOT_REGULAR));
    }
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(NOT_REGULAR));
  UniqueFd fd(
      ::openat(folder, way.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return UniqueFd();
    return std::unexpected(system_error(errno).message());
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno).message());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(NOT_REGULAR));
  return fd;
}

std::expected<void, std::string> check_found_file(const FileWay& way, int fd,
                                                  const struct stat& st) {
  const uid_t me = ::geteuid();
  std::optional<std::string> reason;
  if (!mine_or_roots(st.st_uid, me)) {
    reason = owner_text(st.st_uid, me);
  } else if (const OthersWrite by = others_may_write(fd, st, me); by != OthersWrite::No) {
    reason = mode_text(st, by);
  }
  if (!reason) return {};
  return std::unexpected(
      refusal(Exposure{way.file, "", std::move(*reason), st.st_uid, true}, way, st.st_uid == 0));
}

}  // namespace quorvanta::platform
