// The way a link of config.toml or credentials.toml leads, walked by
// descriptors: nothing on it can be swapped between its judging and the read
// or save that follows, which go from the folder descriptor it ends in.

#include "platform/link_way.hpp"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace quorvanta::platform {

namespace fs = std::filesystem;

namespace {

// The kernel follows at most as many.
constexpr int MAX_LINKS = 40;

std::error_code system_error(int error) {
  return {error, std::system_category()};
}

// A user's name or a group's entry, looked up with a buffer that grows.
template <class Entry, class Key, class Lookup>
bool look_up(Lookup lookup, Key key, Entry& entry, std::vector<char>& buffer) {
  buffer.resize(4096);
  for (;;) {
    Entry* found = nullptr;
    const int error = lookup(key, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1U << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return error == 0 && found != nullptr;
  }
}

// Whether `gid` is a group of `me` alone, as Debian's and Ubuntu's private
// groups are (umask 002): it has members, and every one of them, listed in
// the group or holding it as the primary group, is `me`. Whoever else is in
// it could write what it may write.
bool is_private_group(gid_t gid, uid_t me) {
  struct group group {};
  std::vector<char> group_buffer;
  if (!look_up(::getgrgid_r, gid, group, group_buffer)) return false;
  bool member = false;
  std::vector<char> user_buffer;
  for (char** name = group.gr_mem; *name != nullptr; ++name) {
    struct passwd user {};
    if (!look_up(::getpwnam_r, *name, user, user_buffer) || user.pw_uid != me) return false;
    member = true;
  }
  // The user database is walked through one cursor of the process's.
  static std::mutex walking_users;
  const std::scoped_lock lock(walking_users);
  ::setpwent();
  while (const struct passwd* user = ::getpwent()) {
    if (user->pw_gid != gid) continue;
    if (user->pw_uid != me) {
      member = false;
      break;
    }
    member = true;
  }
  ::endpwent();
  return member;
}

// Whether anyone but `me` may write what `st` describes: others, or a group
// that is not `me`'s private group.
bool others_may_write(const struct stat& st, uid_t me) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && !is_private_group(st.st_gid, me);
}

std::string mode_text(const struct stat& st) {
  return fmt::format("writable by group or others (mode {:04o})", st.st_mode & 07777);
}

std::string owner_text(uid_t owner, uid_t me) {
  return fmt::format("owned by uid {}, not by the current user (uid {})", owner, me);
}

// What someone else could change on the way, and why.
struct Exposure {
  fs::path what;  // the folder or the file
  std::string about;
  std::string reason;
  uid_t owner = 0;
};

// The refusal of `exposed`, with what its owner can do about it: the user
// takes group and others' write away from what is the user's; what is
// another user's becomes the user's; what is root's the user cannot change,
// and copies the file at the end (`file`, where there is one) instead.
std::string refusal(const Exposure& exposed, const fs::path& link,
                    const std::optional<fs::path>& file) {
  const uid_t me = ::geteuid();
  std::string fix = "replace the link by a file of your own";
  if (exposed.owner == me) {
    fix = fmt::format("run `chmod go-w {}`, or {}", exposed.what.string(), fix);
  } else if (exposed.owner != 0) {
    fix = "make it yours, or " + fix;
  } else if (file) {
    fix = fmt::format("copy {} into a file of your own in place of the link", file->string());
  }
  return fmt::format("unsafe permissions on {} ({}linked from {}): {}; {}", exposed.what.string(),
                     exposed.about, link.string(), exposed.reason, fix);
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

Identity identity(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

// The home folder and every folder above it: the steps into them are not
// judged. None without a home folder that exists: every step is then judged.
std::vector<Identity> home_and_above(const std::optional<fs::path>& home) {
  std::vector<Identity> found;
  if (!home) return found;
  std::error_code ec;
  const fs::path real = fs::canonical(*home, ec);
  if (ec) return found;
  for (fs::path folder = real;; folder = folder.parent_path()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) found.push_back(identity(st));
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

// A folder the walk stands in: open, what it is, and where it really is.
struct Folder {
  UniqueFd fd;
  struct stat st {};
  fs::path real;
};

class Walk {
 public:
  Walk(fs::path link, std::vector<Identity> home) : home_(std::move(home)) {
    way_.link = std::move(link);
  }

  std::expected<LinkWay, std::string> run() {
    walk();
    if (!exposed_) return std::move(way_);
    // The file at the end, for what root's folders and files leave the user to do.
    std::optional<fs::path> file;
    struct stat st {};
    if (way_.folder &&
        ::fstatat(way_.folder.get(), way_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      file = way_.file;
    }
    return std::unexpected(refusal(*exposed_, way_.link, file));
  }

 private:
  void walk() {
    Folder root{UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), {}, "/"};
    if (!root.fd || ::fstat(root.fd.get(), &root.st) != 0) return stop(errno);
    folders_.push_back(std::move(root));
    std::deque<std::string> pending = components(fs::absolute(way_.link).string());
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
        if (error != ENOENT) return stop(error);
        // Nothing is taken from the folder yet; what comes there is judged when met.
        judge(folder, real, nullptr);
        if (last) return arrive(name);
        return stop(error);
      }
      struct stat st {};
      if (::fstat(entry.get(), &st) != 0) return stop(errno);
      judge(folder, real, &st);
      if (S_ISLNK(st.st_mode)) {
        if (++links > MAX_LINKS) return stop(ELOOP);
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

  // The way ends at `name` in the folder it stands in.
  void arrive(std::string name) {
    Folder& folder = folders_.back();
    way_.file = name == "." ? folder.real : folder.real / name;
    way_.name = std::move(name);
    way_.folder = std::move(folder.fd);
  }

  void stop(int error) { way_.stopped = system_error(error); }

  // Judges the step "`folder` gives `entry`" (none: nothing there), keeping
  // the first that fails.
  void judge(const Folder& folder, const fs::path& real, const struct stat* entry) {
    if (exposed_) return;
    if (entry != nullptr && std::ranges::find(home_, identity(*entry)) != home_.end()) return;
    const uid_t me = ::geteuid();
    const struct stat& st = folder.st;
    const std::string about = fmt::format("the folder of {}, ", real.string());
    if (st.st_uid != me && st.st_uid != 0) {
      exposed_ = Exposure{folder.real, about, owner_text(st.st_uid, me), st.st_uid};
      return;
    }
    if (!others_may_write(st, me)) return;
    // In a sticky folder only its owner, root and the entry's owner can
    // rename or remove the entry.
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    if (sticky && (entry == nullptr || entry->st_uid == me || entry->st_uid == 0)) return;
    std::string reason = mode_text(st);
    if (sticky) {
      reason += fmt::format(", and {} is owned by uid {}, who can replace it", real.string(),
                            entry->st_uid);
    }
    exposed_ = Exposure{folder.real, about, std::move(reason), st.st_uid};
  }

  std::vector<Identity> home_;
  std::vector<Folder> folders_;
  LinkWay way_;
  std::optional<Exposure> exposed_;
};

}  // namespace

std::expected<std::optional<LinkWay>, std::string> walk_link_way(
    const fs::path& path, const std::optional<fs::path>& home) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  auto way = Walk(path, home_and_above(home)).run();
  if (!way) return std::unexpected(std::move(way.error()));
  return std::optional<LinkWay>(std::move(*way));
}

std::expected<void, std::string> check_linked_file(const LinkWay& way, const struct stat& st) {
  const uid_t me = ::geteuid();
  std::optional<std::string> reason;
  if (st.st_uid != me && st.st_uid != 0) {
    reason = owner_text(st.st_uid, me);
  } else if (others_may_write(st, me)) {
    reason = mode_text(st);
  }
  if (!reason) return {};
  return std::unexpected(
      refusal(Exposure{way.file, "", std::move(*reason), st.st_uid}, way.link, way.file));
}

}  // namespace quorvanta::platform
