#include "platform/atomic_file.hpp"

#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace olvarn::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = ".olvarn-";
constexpr std::string_view kSuffix = ".tmp";
constexpr std::size_t kRandomDigits = 16;
// A clash of 64 random bits is already unheard of; a few fresh tries cover a broken random source.
constexpr int kCreateTries = 16;
// Temporaries of earlier versions carry no lock; one older than this belongs to no live writer.
constexpr std::time_t kLegacyAgeSeconds = 60;
// Links followed through to the file they finally name, as the kernel allows.
constexpr int kMaxLinkHops = 40;

tl::unexpected<std::error_code> system_error(int code) {
  return tl::make_unexpected(std::error_code(code, std::system_category()));
}

// Closes on destruction.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int value) : fd(value) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_hex(std::string_view s) {
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ".<name>.olvarn-<pid>-<n>.tmp", the form earlier versions used.
bool is_legacy_temporary_name(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kSuffix)) return false;
  const auto body = name.substr(0, name.size() - kSuffix.size());
  const auto marker = body.rfind(kPrefix);
  if (marker == std::string_view::npos || marker < 2) return false;
  const auto numbers = body.substr(marker + kPrefix.size());
  const auto dash = numbers.find('-');
  return dash != std::string_view::npos && is_digits(numbers.substr(0, dash)) && is_digits(numbers.substr(dash + 1));
}

bool is_current_temporary_name(std::string_view name) {
  return name.size() == kPrefix.size() + kRandomDigits + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix) && is_hex(name.substr(kPrefix.size(), kRandomDigits));
}

std::string random_temporary_name() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // No random source yet: the process, a counter and the clock still keep names apart.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    bits = (static_cast<std::uint64_t>(::getpid()) << 40) ^ (counter.fetch_add(1) << 20) ^ now;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name(kPrefix);
  for (std::size_t i = 0; i < kRandomDigits; ++i) name.push_back(kDigits[(bits >> (4 * (kRandomDigits - 1 - i))) & 0xF]);
  name += kSuffix;
  return name;
}

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The file a chain of links finally names (the path itself when it is no link); the last hop may
// name a file that does not exist yet.
tl::expected<fs::path, std::error_code> follow_links(fs::path path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return tl::make_unexpected(ec);
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return system_error(ELOOP);
}

}  // namespace

bool is_atomic_temporary_name(std::string_view name) {
  return is_current_temporary_name(name) || is_legacy_temporary_name(name);
}

std::size_t remove_abandoned_temporaries(int dir) {
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return 0;
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    ::close(listing);
    return 0;
  }
  std::size_t removed = 0;
  const std::time_t now = std::time(nullptr);
  while (const ::dirent* item = ::readdir(stream)) {
    const std::string_view name(item->d_name);
    const bool current = is_current_temporary_name(name);
    if (!current && !is_legacy_temporary_name(name)) continue;
    OwnedFd fd(::openat(dir, item->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct ::stat opened {};
    if (fd.fd < 0 || ::fstat(fd.fd, &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    if (!current && now - opened.st_mtim.tv_sec < kLegacyAgeSeconds) continue;
    // A live writer holds its temporary's lock until the rename; a killed one held it no longer.
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;
    struct ::stat named {};
    if (::fstatat(dir, item->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino) {
      continue;
    }
    if (::unlinkat(dir, item->d_name, 0) == 0) ++removed;
  }
  ::closedir(stream);
  return removed;
}

int rename_without_replacing(int dir, const std::string& from, const std::string& to, bool is_folder) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (!is_folder) {
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
      if (::unlinkat(dir, from.c_str(), 0) == 0) return 0;
      const int err = errno;
      ::unlinkat(dir, to.c_str(), 0);  // back to the one old name
      return err;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return errno;
  }
  if (is_folder) {
    if (::mkdirat(dir, to.c_str(), 0700) != 0) return errno;
  } else {
    const int fd = ::openat(dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
  }
  struct ::stat reserved {};
  const bool known = ::fstatat(dir, to.c_str(), &reserved, AT_SYMLINK_NOFOLLOW) == 0;
  if (::renameat(dir, from.c_str(), dir, to.c_str()) == 0) return 0;
  const int err = errno;
  // Removes the reservation only while it is still the empty entry made above.
  struct ::stat now {};
  if (known && ::fstatat(dir, to.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == reserved.st_ino &&
      now.st_dev == reserved.st_dev && (is_folder || now.st_size == 0)) {
    ::unlinkat(dir, to.c_str(), is_folder ? AT_REMOVEDIR : 0);
  }
  return err;
}


tl::expected<void, std::error_code> write_file_atomically_at(int dir_handle, const std::string& name,
                                                             std::string_view content,
                                                             const AtomicWriteOptions& options) {
  if (!is_plain_name(name)) return tl::make_unexpected(std::make_error_code(std::errc::invalid_argument));
  // A readable handle on the folder: an O_PATH one can neither be synced nor listed.
  OwnedFd dir(::openat(dir_handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return system_error(errno);
  (void)remove_abandoned_temporaries(dir.fd);

  struct ::stat old {};
  const bool exists = ::fstatat(dir.fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && !options.replace_existing) return system_error(EEXIST);  // nothing written for nothing
  const bool replaces_file = exists && S_ISREG(old.st_mode);
  // Private until its permission bits are set, unless a new file's usual ones apply anyway.
  const ::mode_t create_mode = replaces_file || options.mode ? 0600 : 0666;

  std::string temporary;
  OwnedFd fd;
  for (int attempt = 0; fd.fd < 0; ++attempt) {
    if (attempt == kCreateTries) return system_error(EEXIST);
    temporary = random_temporary_name();
    const int created = ::openat(dir.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    if (created < 0) {
      if (errno == EEXIST) continue;
      return system_error(errno);  // nothing was created
    }
    fd.fd = created;
    // Taken before anything is written; a cleaner that took it first (between the create and
    // here) has removed the name, so start again with a fresh one.
    while (::flock(fd.fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct ::stat mine {};
    if (::fstat(fd.fd, &mine) == 0 && mine.st_nlink == 0) {
      ::close(fd.fd);
      fd.fd = -1;
    }
  }

  auto abandon = [&](int code) {
    ::unlinkat(dir.fd, temporary.c_str(), 0);  // still under the lock, so no cleaner races it
    return system_error(code);
  };
  if (const int code = write_all(fd.fd, content); code != 0) return abandon(code);
  if (replaces_file && !options.mode && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Owner and group as before where this process may set them; the group alone otherwise.
    if (::fchown(fd.fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd.fd, static_cast<uid_t>(-1), old.st_gid);
  }
  if (options.mode) {
    if (::fchmod(fd.fd, *options.mode) != 0) return abandon(errno);
  } else if (replaces_file) {
    if (::fchmod(fd.fd, old.st_mode & 07777) != 0) return abandon(errno);
  }
  // The data must be on the disk before the rename makes it the target's, or a crash could leave
  // a renamed but empty file.
  if (::fsync(fd.fd) != 0) return abandon(errno);
  if (options.replace_existing) {
    if (::renameat(dir.fd, temporary.c_str(), dir.fd, name.c_str()) != 0) return abandon(errno);
  } else if (const int code = rename_without_replacing(dir.fd, temporary, name, false); code != 0) {
    return abandon(code);
  }
  // The rename lives in the folder: sync it too, or a power loss could bring the old file back
  // after the save was reported. File systems that cannot sync a folder say so; that is no failure.
  if (::fsync(dir.fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != ENOSYS && errno != EROFS) {
    return system_error(errno);
  }
  return {};
}

tl::expected<void, std::error_code> write_file_atomically(const fs::path& target, std::string_view content,
                                                          const AtomicWriteOptions& options) {
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return tl::make_unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  fs::path file = target;
  if (options.follow_links) {
    auto followed = follow_links(target);
    if (!followed) return tl::make_unexpected(followed.error());
    file = std::move(*followed);
  }
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  OwnedFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return system_error(errno);
  return write_file_atomically_at(dir.fd, file.filename().string(), content, options);
}

}  // namespace olvarn::platform
