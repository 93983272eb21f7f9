// The package check: its signature, and the ELF executable check an install passes first.
#include "updater/package.hpp"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/atomic_file.hpp"
#include "shell/restart_handover.hpp"
#include "updater/minisign.hpp"

namespace olvarn::updater {
namespace {

// The identifying part of an ELF header: class, byte order, type and machine.
struct ElfKind {
  std::uint8_t elf_class = 0;
  std::uint8_t data = 0;
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
};

std::optional<ElfKind> elf_kind(std::span<const std::uint8_t> head) {
  if (head.size() < EI_NIDENT + 4 || std::memcmp(head.data(), ELFMAG, SELFMAG) != 0) return std::nullopt;
  ElfKind kind{head[EI_CLASS], head[EI_DATA], 0, 0};
  if ((kind.elf_class != ELFCLASS32 && kind.elf_class != ELFCLASS64) ||
      (kind.data != ELFDATA2LSB && kind.data != ELFDATA2MSB)) {
    return std::nullopt;
  }
  // e_type and e_machine follow the identification bytes in both classes, in the file's byte order.
  const auto half = [&](std::size_t at) {
    return kind.data == ELFDATA2LSB ? static_cast<std::uint16_t>(head[at] | (head[at + 1] << 8))
                                    : static_cast<std::uint16_t>((head[at] << 8) | head[at + 1]);
  };
  kind.type = half(EI_NIDENT);
  kind.machine = half(EI_NIDENT + 2);
  return kind;
}

// Where the fields the loader relies on sit in each class's headers.
struct ElfField {
  std::size_t at = 0;
  std::size_t width = 0;
};
struct ElfLayout {
  std::size_t header_size = 0;
  ElfField entry, phoff, phentsize, phnum;
  std::size_t phdr_size = 0;
  ElfField p_type, p_offset, p_filesz;
};

#define OLVARN_ELF_FIELD(type, member) ElfField{offsetof(type, member), sizeof(type::member)}
template <class Ehdr, class Phdr>
constexpr ElfLayout elf_layout() {
  return {sizeof(Ehdr),
          OLVARN_ELF_FIELD(Ehdr, e_entry),
          OLVARN_ELF_FIELD(Ehdr, e_phoff),
          OLVARN_ELF_FIELD(Ehdr, e_phentsize),
          OLVARN_ELF_FIELD(Ehdr, e_phnum),
          sizeof(Phdr),
          OLVARN_ELF_FIELD(Phdr, p_type),
          OLVARN_ELF_FIELD(Phdr, p_offset),
          OLVARN_ELF_FIELD(Phdr, p_filesz)};
}
#undef OLVARN_ELF_FIELD

// Fields of the file in its byte order; none for one that does not lie wholly inside the file.
struct ElfReader {
  std::span<const std::uint8_t> bytes;
  bool little = true;

  [[nodiscard]] bool holds(std::uint64_t at, std::uint64_t size) const {
    return at <= bytes.size() && size <= bytes.size() - at;
  }
  [[nodiscard]] std::optional<std::uint64_t> read(std::uint64_t base, ElfField field) const {
    if (base > UINT64_MAX - field.at || !holds(base + field.at, field.width)) return std::nullopt;
    const auto at = static_cast<std::size_t>(base + field.at);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < field.width; ++i) {
      value = (value << 8) | bytes[little ? at + field.width - 1 - i : at + i];
    }
    return value;
  }
};

// The loader refuses longer interpreter paths.
constexpr std::uint64_t kMaxInterpreterBytes = PATH_MAX;
// The loader reads the whole program-header table at once and refuses one larger than this.
constexpr std::uint64_t kMaxProgramHeaderBytes = 65'536;

// A path from the package as the log may show it.
std::string printable(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c < 0x20 || c == 0x7f; }, '?');
  return out;
}

// Whether the whole file is one the loader can start, beyond its identifying bytes: its program
// headers, its loadable segments and its interpreter lie inside it, it has an entry point, and
// the interpreter it names is on this system. A shared library (position-independent but with no
// interpreter) is refused: it would crash when started as the program.
// Returns the interpreter's path; none for a statically linked program.
tl::expected<std::optional<std::string>, std::string> check_loadable(std::span<const std::uint8_t> bytes,
                                                                     const ElfKind& kind) {
  using R = tl::expected<std::optional<std::string>, std::string>;
  const auto fail = [](std::string why) -> R { return tl::unexpected(std::move(why)); };
  static constexpr auto kElf32 = elf_layout<Elf32_Ehdr, Elf32_Phdr>();
  static constexpr auto kElf64 = elf_layout<Elf64_Ehdr, Elf64_Phdr>();
  const ElfLayout& layout = kind.elf_class == ELFCLASS64 ? kElf64 : kElf32;
  const ElfReader file{bytes, kind.data == ELFDATA2LSB};
  if (bytes.size() < layout.header_size) return fail("The package is cut short in its ELF header.");
  const auto entry = file.read(0, layout.entry);
  const auto phoff = file.read(0, layout.phoff);
  const auto phentsize = file.read(0, layout.phentsize);
  const auto phnum = file.read(0, layout.phnum);
  if (!entry || !phoff || !phentsize || !phnum) return fail("The package is cut short in its ELF header.");
  if (*entry == 0) return fail("The package has no entry point.");
  if (*phentsize != layout.phdr_size) {
    return fail("The package's program headers are " + std::to_string(*phentsize) + " bytes each, not " +
                std::to_string(layout.phdr_size) + ".");
  }
  // PN_XNUM would put the real count in a section header, which the loader does not read.
  if (*phnum == 0 || *phnum >= PN_XNUM || *phnum * *phentsize > kMaxProgramHeaderBytes) {
    return fail("The package has " + std::to_string(*phnum) + " program headers, which no program has.");
  }
  if (!file.holds(*phoff, *phnum * *phentsize)) return fail("The package is cut short in its program headers.");
  std::uint64_t loads = 0;
  std::optional<std::string> interpreter;
  for (std::uint64_t i = 0; i < *phnum; ++i) {
    const std::uint64_t at = *phoff + i * *phentsize;  // inside the file, checked above
    const auto type = file.read(at, layout.p_type);
    const auto offset = file.read(at, layout.p_offset);
    const auto size = file.read(at, layout.p_filesz);
    if (!type || !offset || !size) return fail("The package is cut short in its program headers.");
    if (*type == PT_LOAD) {
      if (!file.holds(*offset, *size)) return fail("The package is cut short in a loadable segment.");
      ++loads;
    } else if (*type == PT_INTERP) {
      if (interpreter) return fail("The package names more than one interpreter.");
      if (!file.holds(*offset, *size)) return fail("The package is cut short in its interpreter's path.");
      if (*size < 2 || *size > kMaxInterpreterBytes) {
        return fail("The package's interpreter path is " + std::to_string(*size) + " bytes long.");
      }
      const auto* text = reinterpret_cast<const char*>(bytes.data() + *offset);
      const auto length = static_cast<std::size_t>(*size);
      if (text[length - 1] != '\0') return fail("The package's interpreter path has no terminating NUL.");
      interpreter = std::string(text, ::strnlen(text, length));
    }
  }
  if (loads == 0) return fail("The package has no loadable segment.");
  if (!interpreter) {
    if (kind.type == ET_DYN) return fail("The package is a shared library, not an executable.");
    return std::optional<std::string>();  // a statically linked program
  }
  // A relative path would be looked up from wherever the restart happens to start.
  if (interpreter->empty() || interpreter->front() != '/') {
    return fail("The package's interpreter \"" + printable(*interpreter) + "\" is not an absolute path.");
  }
  struct ::stat st {};
  if (::stat(interpreter->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("The package's interpreter " + printable(*interpreter) + " is not on this system.");
  }
  return interpreter;
}

// How long the loader may take to say whether it can start the new program, and how much of what
// it says is read.
constexpr int kLoaderAnswerMs = 10'000;
constexpr std::size_t kLoaderOutputBytes = 64 * 1024;

struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

// The first line of the loader's words that says why it cannot start the program, made printable
// and short.
std::string loader_reason(std::string_view said, std::string_view name) {
  std::string_view line;
  for (std::size_t at = 0; at < said.size();) {
    const std::size_t end = std::min(said.find('\n', at), said.size());
    const std::string_view candidate = said.substr(at, end - at);
    if (candidate.find("not found") != std::string_view::npos ||
        candidate.find("undefined symbol") != std::string_view::npos ||
        candidate.find("error while loading") != std::string_view::npos) {
      line = candidate;
      break;
    }
    at = end + 1;
  }
  if (line.empty()) line = said.substr(0, said.find('\n'));
  std::string text(line.substr(0, 300));
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
    text.replace(at, name.size(), "the new program");
  }
  return printable(text);
}

// Asks the system's loader, the one the new program names, whether it can start the program: the
// loader's own listing of what the program needs, with every symbol bound at once, run on a copy
// in memory (nothing is written beside the program) and bounded in time. A library that is not
// installed, a newer C library version than this system has, or a missing symbol fails.
tl::expected<void, std::string> ask_the_loader(std::span<const std::uint8_t> bytes, const std::string& interpreter) {
  const auto fail = [](std::string why) -> tl::expected<void, std::string> { return tl::unexpected(std::move(why)); };
  Descriptor copy(::memfd_create("olvarn-update", MFD_CLOEXEC));
  if (copy.fd < 0) return fail(std::string("The new program could not be held for the loader's check: ") +
                               std::strerror(errno) + ".");
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(copy.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string("The new program could not be held for the loader's check: ") +
                            std::strerror(errno) + ".");
    done += static_cast<std::size_t>(n);
  }
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(std::string("The loader could not be asked: ") + std::strerror(errno) + ".");
  Descriptor out(ends[0]);
  Descriptor in(ends[1]);
  // The copy reaches the loader as descriptor 3 (4 when the copy is 3 already, which dup2 would
  // leave closed on exec).
  const int target = copy.fd == 3 ? 4 : 3;
  const std::string name = "/proc/self/fd/" + std::to_string(target);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, in.fd, 1);
  ::posix_spawn_file_actions_adddup2(&actions, in.fd, 2);
  ::posix_spawn_file_actions_adddup2(&actions, copy.fd, target);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, target + 1);
  std::vector<std::string> words = {interpreter, "--list", name};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The environment the restart has, with every symbol bound now and missing ones reported.
  std::vector<std::string> environment = {"LD_BIND_NOW=1", "LD_WARN=yes"};
  for (char** at = environ; at && *at; ++at) {
    const std::string_view entry(*at);
    if (!entry.starts_with("LD_BIND_NOW=") && !entry.starts_with("LD_WARN=")) environment.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::pid_t child = 0;
  const int spawned = ::posix_spawn(&child, interpreter.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail("The loader " + printable(interpreter) + " could not be started: " +
                                std::strerror(spawned) + ".");
  ::close(in.fd);
  in.fd = -1;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoaderAnswerMs);
  const auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  std::string said;
  bool ended = false;
  while (!ended && left_ms() > 0) {
    ::pollfd wait{out.fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, left_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    std::array<char, 4096> chunk{};
    const ssize_t n = ::read(out.fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    if (said.size() < kLoaderOutputBytes) said.append(chunk.data(), std::min<std::size_t>(static_cast<std::size_t>(n), kLoaderOutputBytes - said.size()));
  }
  int status = 0;
  bool reaped = false;
  while (ended && !reaped && left_ms() > 0) {
    const ::pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) reaped = true;
    else if (r < 0 && errno != EINTR) break;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!reaped) {
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return fail("The loader did not say within " + std::to_string(kLoaderAnswerMs / 1000) +
                " s whether it can start the new program.");
  }
  const bool refused = !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
                       said.find("not found") != std::string::npos ||
                       said.find("undefined symbol") != std::string::npos;
  if (refused) return fail("The loader cannot start the new program: " + loader_reason(said, name));
  return {};
}

// The running program's own header, read once.
const std::optional<ElfKind>& running_kind() {
  static const std::optional<ElfKind> kind = [] () -> std::optional<ElfKind> {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::array<std::uint8_t, EI_NIDENT + 4> head{};
    const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    ::close(fd);
    if (n != static_cast<ssize_t>(head.size())) return std::nullopt;
    return elf_kind(head);
  }();
  return kind;
}

// The identifying bytes of `bytes` against the running program's; the kind they name.
tl::expected<ElfKind, std::string> check_header(std::span<const std::uint8_t> bytes) {
  const auto& own = running_kind();
  if (!own) return tl::unexpected(std::string("The running program's own header could not be read."));
  const auto kind = elf_kind(bytes);
  if (!kind) return tl::unexpected(std::string("The package is not an ELF executable."));
  if (kind->type != ET_EXEC && kind->type != ET_DYN) {
    return tl::unexpected("The package is an ELF file of type " + std::to_string(kind->type) + ", not an executable.");
  }
  if (kind->elf_class != own->elf_class || kind->data != own->data || kind->machine != own->machine) {
    return tl::unexpected("The package is an executable for another machine (class " +
                          std::to_string(kind->elf_class) + ", machine " + std::to_string(kind->machine) +
                          "; this program: class " + std::to_string(own->elf_class) + ", machine " +
                          std::to_string(own->machine) + ").");
  }
  return *kind;
}

using ProgramCheck = tl::expected<void, std::string> (*)(std::span<const std::uint8_t>);

tl::expected<void, InstallFailure> put_program(const std::filesystem::path& program, std::span<const std::uint8_t> bytes,
                                               ProgramCheck check, bool keep_previous) {
  const auto fail = [](std::string what) -> tl::expected<void, InstallFailure> {
    return tl::unexpected(InstallFailure{InstallFailureKind::Io, what + ": " + std::strerror(errno) + "."});
  };
  if (program.empty() || !program.is_absolute()) {
    return tl::unexpected(InstallFailure{InstallFailureKind::Io, "The installed program's location is not known."});
  }
  if (auto usable = check(bytes); !usable) {
    return tl::unexpected(InstallFailure{InstallFailureKind::Format, usable.error()});
  }
  // The program it replaces stays beside it until the new one has started, so that a new one
  // that does not start can be replaced by it again (the shell's restart does both).
  const std::filesystem::path previous = program.string() + std::string(shell::kPreviousSuffix);
  if (keep_previous) {
    ::unlink(previous.c_str());
    if (::link(program.c_str(), previous.c_str()) != 0 && errno != ENOENT) return fail("Could not keep the current program");
  }
  // A temporary beside the program, flushed, then renamed over it with the folder flushed too.
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto written = platform::write_file_atomically(program, content, {.mode = 0755});
  if (!written) {
    if (keep_previous) ::unlink(previous.c_str());
    errno = written.error().value();
    return fail("Could not put the new program in place");
  }
  return {};
}

// The whole check of a new program: its headers, then the loader's answer.
tl::expected<void, std::string> check_program_starts(std::span<const std::uint8_t> bytes) {
  auto kind = check_header(bytes);
  if (!kind) return tl::unexpected(std::move(kind.error()));
  auto interpreter = check_loadable(bytes, *kind);
  if (!interpreter) return tl::unexpected(std::move(interpreter.error()));
  if (!*interpreter) return {};  // statically linked: nothing to load
  return ask_the_loader(bytes, **interpreter);
}

tl::expected<void, std::string> check_header_only(std::span<const std::uint8_t> bytes) {
  return check_header(bytes).map([](const ElfKind&) {});
}

}  // namespace

tl::expected<void, std::string> verify_release(const UpdateComponentConfig& config, const UpdateRelease& release,
                                               std::span<const std::uint8_t> bytes,
                                               const std::optional<std::array<std::uint8_t, 64>>& hash) {
  auto key = parse_public_key(config.pubkey);
  if (!key) return tl::unexpected(key.error());
  auto signature = parse_signature(release.signature);
  if (!signature) return tl::unexpected(signature.error());
  if (hash) return verify_package(*key, *signature, bytes, *hash, release.version, config.require_signed_version);
  return verify_package(*key, *signature, bytes, release.version, config.require_signed_version);
}

std::string_view install_failure_word(InstallFailureKind kind) {
  return kind == InstallFailureKind::Format ? "format" : "io";
}

tl::expected<void, std::string> check_executable(std::span<const std::uint8_t> bytes) {
  auto kind = check_header(bytes);
  if (!kind) return tl::unexpected(std::move(kind.error()));
  return check_loadable(bytes, *kind).map([](const std::optional<std::string>&) {});
}

tl::expected<void, InstallFailure> install_program(const std::filesystem::path& program,
                                                   std::span<const std::uint8_t> bytes) {
  return put_program(program, bytes, check_program_starts, true);
}

// Only the header here: writers of a stand-in program, such as the install's crash tests, rely on
// it; the install itself goes through install_program.
tl::expected<void, InstallFailure> replace_program(const std::filesystem::path& program,
                                                   std::span<const std::uint8_t> bytes) {
  return put_program(program, bytes, check_header_only, false);
}

}  // namespace olvarn::updater
