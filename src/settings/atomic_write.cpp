#include "settings/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

namespace olvarn::settings {
namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> temporary_counter{0};

tl::unexpected<std::error_code> system_error(int code) {
  return tl::make_unexpected(std::error_code(code, std::system_category()));
}

// Writes everything, continuing after partial writes; 0 when done, else the error number.
int write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // the file takes nothing more
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

tl::expected<void, std::error_code> write_file_atomically(const fs::path& target, std::string_view content) {
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return tl::make_unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const std::string temporary_name = "." + name.string() + ".olvarn-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(temporary_counter.fetch_add(1)) + ".tmp";
  const fs::path temporary = target.parent_path() / temporary_name;

  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return system_error(errno);  // nothing was created

  auto abandon = [&](int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return system_error(code);
  };
  if (const int code = write_all(fd, content); code != 0) return abandon(code);
  // The data must be on the disk before the rename makes it the target's, or a crash could leave
  // a renamed but empty file.
  if (::fsync(fd) != 0) return abandon(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return abandon(errno);
  return {};
}

tl::expected<void, std::error_code> write_settings_file(const fs::path& target, std::string_view content) {
  if (const fs::path folder = target.parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return tl::make_unexpected(ec);
  }
  return write_file_atomically(target, content);
}

}  // namespace olvarn::settings
