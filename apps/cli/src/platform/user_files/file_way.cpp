// The way to a per-user file, walked by descriptors: nothing on it can be
// swapped between its judging and the read, lock or save that follows, which
// go from the folder descriptor it ends in.

#include "platform/user_files/file_way.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/user_files/write_access.hpp"
#include "text.hpp"

namespace quorvanta::platform {

namespace fs = std::filesystem;

namespace {

// The kernel follows at most as many.
constexpr int MAX_LINKS = 40;

// Why others may write what `st` describes (others_may_write said so).
std::string mode_text(const struct stat& st, OthersWrite by) {
  const unsigned mode = st.st_mode & 07777;
  if (by == OthersWrite::AclUnread) {
    return fmt::format("writable by its group, and its ACL cannot be read (mode {:04o})", mode);
  }
  return fmt::format(
      "writable by {} (mode {:04o})",
      by == OthersWrite::ByAcl ? "the users or groups its ACL names" : "group or others", mode);
}

std::string owner_text(uid_t owner, uid_t me) {
  return fmt::format("owned by uid {}, not by the current user (uid {})", owner, me);
}

// A folder the walk stands in: open (shared with the home's walk, which
// walks start from), what it is, where it really is, and whether it is the
// home folder or within it.
struct Folder {
  std::shared_ptr<const UniqueFd> fd;
  struct stat st {};
  fs::path real;
  bool in_home = false;

  int get() const { return fd->get(); }
};

// The home folder as the system gives it, worked out once a process for
// each value of HOME: its judging stops there.
struct Home {
  // Every entry met on the way to it, links included, and the folders above
  // it: the steps into them are the system's, and not judged.
  std::vector<FileIdentity> way;
  FileIdentity folder{};
  // HOME's names, and the folders its walk ended in (the home last), held
  // open: a way that HOME's path starts is walked on from there.
  std::deque<std::string> names;
  std::vector<Folder> folders;
  // Below a home another uid owns, that uid counts as the user does, and so
  // does the home's group where it may write the home: whoever may change
  // such a folder may change the home, which is not judged. Not for root,
  // which trusts only its own files.
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
};

// Who counts as the user where a folder or a file is judged: the user, root,
// and within the home what the home lends.
struct Trust {
  uid_t me = 0;
  std::optional<uid_t> owner;
  std::optional<gid_t> group;

  bool owns(uid_t uid) const { return uid == me || uid == 0 || uid == owner; }
};

Trust trust_in(const Home* home, bool in_home) {
  Trust trust{current_user(), std::nullopt, std::nullopt};
  if (home != nullptr && in_home) {
    trust.owner = home->owner;
    trust.group = home->group;
  }
  return trust;
}

// What someone else could change on the way, and why.
struct Exposure {
  fs::path what;      // the folder or the file
  std::string about;  // "the folder of {entry}", or empty for the file itself
  std::string reason;
  uid_t owner = 0;
  bool is_file = false;
  // In a sticky folder, the entry of another user's that could be replaced.
  fs::path entry{};
  uid_t entry_owner = 0;
  bool entry_is_link = false;
};

// "the link", or "the link {path}" where it is not the path given.
std::string the_link(const FileWay& way) {
  const fs::path given = fs::absolute(way.path).lexically_normal();
  if (way.first_link == given) return "the link";
  return "the link " + way.first_link.string();
}

// The user's name, where the user database has one.
std::optional<std::string> user_name(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(4096);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return std::string(entry.pw_name);
  }
  return std::nullopt;
}

// The user's name, or the uid, as chown takes either.
std::string name_or_uid(uid_t uid) {
  return user_name(uid).value_or(std::to_string(uid));
}

// "alice (uid 12345)", or "uid 12345" where the user has no name.
std::string user_text(uid_t uid) {
  const auto name = user_name(uid);
  return name ? fmt::format("{} (uid {})", *name, uid) : fmt::format("uid {}", uid);
}

// The refusal of `exposed`, with what the user can do about it: take group
// and others' write away from what is the user's, but never from a sticky
// folder, whose sharing that would end: there, another user's link is to be
// removed; else, on a linked way, remove the link, or copy the file it leads
// to where that file is root's and nothing on its way is another user's
// (their content is never to be adopted); on a way of no link, replace a file
// of someone else's by one's own, or move the folder to one of one's own.
// Root may remove anything, and is told instead whose the file or folder is.
std::string refusal(const Exposure& exposed, const FileWay& way, bool roots_file) {
  const uid_t me = current_user();
  const std::string link = the_link(way);
  const bool sticky = !exposed.entry.empty();
  const uid_t whose = sticky ? exposed.entry_owner : exposed.owner;
  std::string fix;
  if (sticky && exposed.entry_is_link && (me == 0 || exposed.owner == me)) {
    fix = fmt::format("remove the link {}", exposed.entry.string());
  } else if (me == 0 && whose != 0) {
    fix = fmt::format(
        "it belongs to {}, and root trusts only its own files: run the command as that user, or "
        "with a home of root's own (`sudo -H`, or {} set to a folder of root's)",
        user_text(whose), folder_variable(way.path));
  } else if (exposed.owner == me && !sticky) {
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
    // Root's folder is not the user's to change, nor is a shared sticky one;
    // another user's may have been planted.
    fix = fmt::format("{}set {} to a folder of your own",
                      exposed.owner == 0 || sticky ? "" : "remove it if you did not create it, or ",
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

class Walk {
 public:
  // With no `home` every step is judged; with `judging` false none is, and
  // every entry met is kept (met).
  Walk(fs::path path, AtLink at_link, std::shared_ptr<const Home> home, bool judging = true)
      : home_(std::move(home)), judging_(judging) {
    way_.path = std::move(path);
    way_.at_link = at_link;
  }

  // Walks `way_.path`; with `folder_itself`, the folder it ends at is also
  // judged as the folder of entries yet to come.
  std::expected<FileWay, std::string> run(bool folder_itself) {
    walk();
    if (folder_itself && !way_.stopped && !folders_.empty()) {
      const Folder& folder = folders_.back();
      if (!home_ || !is_home_way(identity_of(folder.st))) judge(folder, folder.real, nullptr);
    }
    if (!exposed_ && closed_) return std::unexpected(*closed_);
    if (!exposed_) return std::move(way_);
    // The file at the end, for what root's folders and files leave the user to do.
    auto at_end = what_stands_at_end(way_);
    const bool roots_file = at_end && S_ISREG(at_end->st_mode) && at_end->st_uid == 0;
    return std::unexpected(refusal(*exposed_, way_, roots_file));
  }

  // Where the walk ended (the folders it stands in, the last the deepest),
  // and every entry it met.
  const std::vector<Folder>& folders() const { return folders_; }
  const std::vector<FileIdentity>& met() const { return met_; }
  const FileWay& way() const { return way_; }

 private:
  void walk() {
    const fs::path absolute = way_.path.is_absolute() ? way_.path : fs::absolute(way_.path);
    std::deque<std::string> pending = components(absolute.string());
    if (home_ && !home_->folders.empty() && pending.size() > home_->names.size() &&
        std::equal(home_->names.begin(), home_->names.end(), pending.begin())) {
      // The way to the home is the system's, and walked once a process.
      folders_ = home_->folders;
      pending.erase(pending.begin(), pending.begin() + std::ssize(home_->names));
    } else {
      auto fd = std::make_shared<UniqueFd>(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      Folder root{std::move(fd), {}, "/"};
      if (!*root.fd || ::fstat(root.get(), &root.st) != 0) return stop(errno);
      root.in_home = home_ && identity_of(root.st) == home_->folder;
      folders_.push_back(std::move(root));
    }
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
      UniqueFd entry(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!entry) {
        const int error = errno;
        // Nothing is taken from the folder yet; what comes there is judged
        // when met. A folder that cannot be entered is judged all the same:
        // whose it is says more than the system's refusal.
        judge(folder, real, nullptr);
        if (error == EACCES) closed(folder);
        if (error != ENOENT) return stop(error);
        arrive(name);
        if (!last) stop(error);
        return;
      }
      struct stat st {};
      if (::fstat(entry.get(), &st) != 0) return stop(errno);
      if (!judging_) met_.push_back(identity_of(st));
      judge(folder, real, &st);
      if (S_ISLNK(st.st_mode) && !(last && way_.at_link == AtLink::Replace)) {
        if (++links > MAX_LINKS) return stop(ELOOP);
        if (way_.first_link.empty()) way_.first_link = real;
        if (in_proc(folder.get()) && !leads_to_regular_file(folder.get(), name)) {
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
      const bool in_home = folder.in_home || (home_ && identity_of(st) == home_->folder);
      folders_.push_back(
          Folder{std::make_shared<const UniqueFd>(std::move(entry)), st, real, in_home});
    }
  }

  // Whether the kernel, following `name` in `folder` itself, finds a regular
  // file or a folder: a /proc link to a pipe or a socket names none.
  static bool leads_to_regular_file(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, 0) != 0) return true;  // the walk finds nothing too
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
  }

  bool is_home_way(const FileIdentity& identity) const {
    return std::ranges::find(home_->way, identity) != home_->way.end();
  }

  // The way ends at `name` in the folder it stands in.
  void arrive(std::string name) {
    Folder& folder = folders_.back();
    way_.file = name == "." ? folder.real : folder.real / name;
    way_.name = std::move(name);
    way_.in_home = folder.in_home;
    // A copy: the folder may still be judged as the folder of entries to come.
    way_.folder = UniqueFd(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!way_.folder) stop(errno);
  }

  void stop(int error) { way_.stopped = system_error(error); }

  // A folder within the home that root made and the user cannot enter (a
  // command once run there as root): whose it is and how to give it back
  // say more than the system's refusal.
  void closed(const Folder& folder) {
    const uid_t me = current_user();
    if (!judging_ || closed_ || me == 0 || folder.st.st_uid != 0 || !folder.in_home ||
        identity_of(folder.st) == home_->folder) {
      return;
    }
    closed_ = fmt::format(
        "cannot enter {}: it is root's (mode {:04o}), as a command run as root leaves its "
        "folders; give it back with `sudo chown -R {} {}`",
        folder.real.string(), folder.st.st_mode & 07777, name_or_uid(me),
        sh_quote(folder.real.string()));
  }

  // Judges the step "`folder` gives `entry`" (none: nothing there), keeping
  // the first that fails.
  void judge(const Folder& folder, const fs::path& real, const struct stat* entry) {
    if (!judging_) return;
    const struct stat& st = folder.st;
    if (home_) {
      const bool into_home = entry != nullptr && is_home_way(identity_of(*entry));
      const bool out_of_home = identity_of(st) == home_->folder;
      if (into_home || out_of_home) return;
    }
    const Trust trust = trust_in(home_.get(), folder.in_home);
    if (!trust.owns(st.st_uid) ||
        (entry != nullptr && S_ISLNK(entry->st_mode) && !trust.owns(entry->st_uid))) {
      way_.foreign = true;
    }
    if (exposed_) return;
    const std::string about = fmt::format("the folder of {}", real.string());
    if (!trust.owns(st.st_uid)) {
      exposed_ = Exposure{folder.real, about, owner_text(st.st_uid, trust.me), st.st_uid};
      return;
    }
    const OthersWrite by = others_may_write(folder.get(), st, trust.me, trust.group);
    if (by == OthersWrite::No) return;
    // In a sticky folder only its owner, root and the entry's owner can
    // rename or remove the entry.
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    if (sticky && (entry == nullptr || trust.owns(entry->st_uid))) return;
    Exposure exposure{folder.real, about, mode_text(st, by), st.st_uid};
    if (sticky) {
      exposure.reason += fmt::format(", and {} is owned by uid {}, who can replace it",
                                     real.string(), entry->st_uid);
      exposure.entry = real;
      exposure.entry_owner = entry->st_uid;
      exposure.entry_is_link = S_ISLNK(entry->st_mode);
    }
    exposed_ = std::move(exposure);
  }

  std::shared_ptr<const Home> home_;
  bool judging_ = true;
  std::vector<FileIdentity> met_;
  std::vector<Folder> folders_;
  FileWay way_;
  std::optional<Exposure> exposed_;
  std::optional<std::string> closed_;
};

// Walks HOME's path as the system gives it, judging nothing. None where it
// does not lead to a folder: every step is then judged, as on any other way.
std::shared_ptr<const Home> find_home(const fs::path& path) {
  Walk walk(path / ".", AtLink::Follow, nullptr, false);
  (void)walk.run(false);
  if (walk.way().stopped || walk.folders().empty()) return nullptr;
  auto home = std::make_shared<Home>();
  home->way = walk.met();
  home->names = components(path.string());
  // Past `..` the names no longer say where a way goes.
  if (std::ranges::find(home->names, "..") == home->names.end() &&
      std::ranges::find(home->names, ".") == home->names.end()) {
    home->folders = walk.folders();
    home->folders.back().in_home = true;
  }
  const Folder& folder = walk.folders().back();
  home->folder = identity_of(folder.st);
  const uid_t me = current_user();
  if (me != 0 && folder.st.st_uid != me) {
    home->owner = folder.st.st_uid;
    if ((folder.st.st_mode & S_IWGRP) != 0) home->group = folder.st.st_gid;
  }
  return home;
}

// The home of the process, worked out once for each value HOME has.
std::shared_ptr<const Home> home_of_process() {
  static std::mutex guard;
  static std::optional<std::string> kept_for;
  static std::shared_ptr<const Home> kept;
  const auto path = home_folder();
  const std::string value = path ? path->string() : std::string();
  const std::scoped_lock lock(guard);
  if (kept_for != value) {
    kept = path ? find_home(*path) : nullptr;
    kept_for = value;
  }
  return kept;
}

}  // namespace

std::optional<fs::path> home_folder() {
  const char* value = std::getenv("HOME");
  if (value == nullptr || *value != '/') return std::nullopt;
  return fs::path(value);
}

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

std::expected<struct stat, int> what_stands_at_end(const FileWay& way) {
  if (way.stopped) return std::unexpected(way.stopped.value());
  if (!way.folder) return std::unexpected(EBADF);
  struct stat st {};
  if (::fstatat(way.folder.get(), way.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno);
  }
  return st;
}

std::expected<UniqueFd, std::string> open_regular_at(int folder, const std::string& name, int flags,
                                                     struct stat& st) {
  UniqueFd fd(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return UniqueFd();
    return std::unexpected(system_error(errno).message());
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno).message());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(NOT_REGULAR));
  return fd;
}

std::expected<FileWay, std::string> walk_user_file(const fs::path& path, AtLink at_link) {
  return Walk(path, at_link, home_of_process()).run(false);
}

std::expected<FileWay, std::string> walk_user_folder(const fs::path& folder) {
  return Walk(folder / ".", AtLink::Follow, home_of_process()).run(true);
}

std::expected<UniqueFd, std::string> open_found_file(const FileWay& way, int flags,
                                                     struct stat& st) {
  if (way.not_regular) return std::unexpected(std::string(NOT_REGULAR));
  auto at_end = what_stands_at_end(way);
  if (!at_end) {
    if (at_end.error() == ENOENT) return UniqueFd();
    return std::unexpected(system_error(at_end.error()).message());
  }
  st = *at_end;
  if (S_ISLNK(st.st_mode) && way.at_link == AtLink::Replace) {
    // Not read, and replaced by a save; but what is not a regular file where
    // the kernel would follow it is refused, as it would be at that place.
    struct stat led {};
    if (::fstatat(way.folder.get(), way.name.c_str(), &led, 0) == 0 && !S_ISREG(led.st_mode)) {
      return std::unexpected(std::string(NOT_REGULAR));
    }
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(NOT_REGULAR));
  // Looked at again once open: it may have been swapped meanwhile.
  return open_regular_at(way.folder.get(), way.name, flags | O_NONBLOCK, st);
}

std::expected<void, std::string> check_found_file(const FileWay& way, int fd,
                                                  const struct stat& st) {
  const auto home = way.in_home ? home_of_process() : nullptr;
  const Trust trust = trust_in(home.get(), way.in_home);
  std::optional<std::string> reason;
  if (!trust.owns(st.st_uid)) {
    reason = owner_text(st.st_uid, trust.me);
  } else if (const OthersWrite by = others_may_write(fd, st, trust.me, trust.group);
             by != OthersWrite::No) {
    reason = mode_text(st, by);
  }
  if (!reason) return {};
  return std::unexpected(
      refusal(Exposure{way.file, "", std::move(*reason), st.st_uid, true}, way, st.st_uid == 0));
}

}  // namespace quorvanta::platform
