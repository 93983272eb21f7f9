#include "updater/updater.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstring>
#include <vector>

#include "http/http.hpp"
#include "http/retry_after.hpp"
#include "logging/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/json_read.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "shell/ipc.hpp"
#include "updater/minisign.hpp"

namespace olvarn::updater {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "vyr_lib::updater";
using Ms = std::chrono::milliseconds;

const UpdateServices& services_of(const UpdateState& state) {
  static const UpdateServices none;
  return state.services ? *state.services : none;
}

runtime::Clock& clock_of(const UpdateServices& s) { return s.clock ? *s.clock : runtime::system_clock(); }

bool ask(const std::function<bool(shell::AppHandle&)>& f, shell::AppHandle& app) { return f && f(app); }

// ----- The check lock: first come, first served, without holding a thread while waiting.

asio::awaitable<void> lock_checks(CheckLock& lock) {
  auto initiate = [&lock](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [shared] {
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, std::move(*shared));
        };
        std::unique_lock guard(lock.mutex);
        if (!lock.held) {
          lock.held = true;
          guard.unlock();
          resume();
          return;
        }
        lock.waiters.emplace_back(std::move(resume));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
}

void unlock_checks(CheckLock& lock) {
  std::function<void()> next;
  {
    std::lock_guard guard(lock.mutex);
    if (lock.waiters.empty()) {
      lock.held = false;
      return;
    }
    next = std::move(lock.waiters.front());
    lock.waiters.pop_front();
  }
  next();  // the lock passes straight to the next waiter
}

struct CheckGuard {
  explicit CheckGuard(CheckLock& l) : lock(l) {}
  CheckLock& lock;
  CheckGuard(const CheckGuard&) = delete;
  CheckGuard& operator=(const CheckGuard&) = delete;
  ~CheckGuard() { unlock_checks(lock); }
};

tl::expected<http::Client, std::string> make_client(const UpdateComponentConfig& c) {
  http::ClientOptions options;
  options.connect_limit = c.connect_limit;
  options.read_limit = c.read_limit;
  options.extra_ca_file = c.extra_ca_file;
  return http::Client::create(options);
}

UpdateCheckFailure classify(const http::Error& error) {
  switch (error.kind) {
    case http::ErrorKind::TimedOut: return UpdateCheckFailure::Timeout;
    case http::ErrorKind::TooLarge: return UpdateCheckFailure::BadResponse;
    case http::ErrorKind::InvalidRequest: return UpdateCheckFailure::Failed;
    default: return UpdateCheckFailure::Offline;
  }
}

// ----- Versions and dates.

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
};

bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool is_identifier(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<SemVer> parse_semver(std::string_view text) {
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.')) {
      if (!is_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = split(text.substr(dash + 1), '.');
    for (auto id : v.pre) {
      if (!is_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch)) {
    return std::nullopt;
  }
  return v;
}

int compare_pre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    std::uint64_t na = 0, nb = 0;
    const bool da = parse_number(a[i], na), db = parse_number(b[i], nb);
    if (da && db && na != nb) return na < nb ? -1 : 1;
    if (da != db) return da ? -1 : 1;
    if (!da && a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Milliseconds since the epoch of an RFC 3339 date-time; none when it is not one (a day its month
// does not have, such as 31 February, included).

std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
  const auto digits = [&t](std::size_t at, std::size_t n, int& out) {
    if (at + n > t.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (t.size() < 20 || !digits(0, 4, y) || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' || !digits(8, 2, d) ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(11, 2, h) || t[13] != ':' || !digits(14, 2, mi) ||
      t[16] != ':' || !digits(17, 2, s)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (t[at] == '.') {
    ++at;
    int scale = 100, count = 0;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      millis += (t[at] - '0') * scale;
      scale /= 10;
      ++at;
      ++count;
    }
    if (count == 0) return std::nullopt;
  }
  std::int64_t offset_min = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    int oh = 0, om = 0;
    if (!digits(at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' || !digits(at + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset_min = (t[at] == '+' ? 1 : -1) * (oh * 60 + om);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  const auto days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + s - offset_min * 60;
  return secs * 1000 + millis;
}

bool replace_all(std::string& text, std::string_view from, std::string_view to) {
  bool any = false;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    any = true;
  }
  return any;
}

bool is_https(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  return parsed && parsed->scheme() == "https";
}

// Redirects followed for the feed and for the package; each hop must stay on "https".
constexpr int kMaxRedirects = 5;

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect reply sends the request next: its Location resolved against the URL asked.
enum class Hop : std::uint8_t { Next, Insecure, Invalid };
struct NextHop {
  Hop hop = Hop::Invalid;
  std::string url;
};

NextHop redirect_target(std::string_view asked, const http::Headers& headers) {
  const auto* location = http::find_header(headers, "Location");
  if (!location || location->empty()) return {};
  auto base = boost::urls::parse_absolute_uri(asked);
  auto reference = boost::urls::parse_uri_reference(*location);
  if (!base || !reference) return {};
  boost::urls::url next;
  if (!boost::urls::resolve(*base, *reference, next)) return {};
  next.remove_fragment();
  std::string text(next.buffer());
  if (!is_https(text)) return {Hop::Insecure, std::move(text)};
  return {Hop::Next, std::move(text)};
}

}  // namespace

std::string_view trigger_word(UpdateCheckTrigger trigger) {
  switch (trigger) {
    case UpdateCheckTrigger::Launch: return "launch";
    case UpdateCheckTrigger::Periodic: return "periodic";
    case UpdateCheckTrigger::Manual: return "manual";
  }
  return "manual";
}

std::optional<bool> is_newer_version(std::string_view a, std::string_view b) {
  const auto va = parse_semver(a), vb = parse_semver(b);
  if (!va || !vb) return std::nullopt;
  if (va->major != vb->major) return va->major > vb->major;
  if (va->minor != vb->minor) return va->minor > vb->minor;
  if (va->patch != vb->patch) return va->patch > vb->patch;
  return compare_pre(va->pre, vb->pre) > 0;
}

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view version) {
  std::string url(endpoint);
  for (const auto& [name, value] : {std::pair{std::string_view("target"), target}, std::pair{std::string_view("arch"), arch},
                                    std::pair{std::string_view("current_version"), version}}) {
    replace_all(url, "{{" + std::string(name) + "}}", value);
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
    replace_all(url, "%7b%7b" + std::string(name) + "%7d%7d", value);
  }
  return url;
}

tl::expected<std::optional<UpdateRelease>, FeedFailure> read_update_feed(std::uint16_t status, std::string_view body,
                                                                         std::string_view current_version,
                                                                         std::string_view target,
                                                                         std::string_view arch) {
  using R = tl::expected<std::optional<UpdateRelease>, FeedFailure>;
  const auto fail = [](UpdateCheckFailure kind, std::string detail) -> R {
    return tl::unexpected(FeedFailure{kind, std::move(detail)});
  };
  if (status == 204) return std::optional<UpdateRelease>{};
  if (status < 200 || status > 299) return fail(UpdateCheckFailure::Server, "status " + std::to_string(status));
  const auto feed = platform::parse_json(body);
  if (feed.is_discarded() || !feed.is_object()) return fail(UpdateCheckFailure::BadResponse, "the feed is not a JSON object");
  const auto version = feed.find("version");
  if (version == feed.end() || !version->is_string()) return fail(UpdateCheckFailure::BadResponse, "no version");
  UpdateRelease release;
  release.version = version->get<std::string>();
  if (!release.version.empty() && release.version[0] == 'v') release.version.erase(0, 1);
  const auto newer = is_newer_version(release.version, current_version);
  if (!newer) return fail(UpdateCheckFailure::BadResponse, "the version is not a semantic version");
  if (const auto notes = feed.find("notes"); notes != feed.end() && !notes->is_null()) {
    if (!notes->is_string()) return fail(UpdateCheckFailure::BadResponse, "notes are not text");
    release.notes = notes->get<std::string>();
  }
  if (const auto date = feed.find("pub_date"); date != feed.end() && !date->is_null()) {
    if (!date->is_string()) return fail(UpdateCheckFailure::BadResponse, "pub_date is not text");
    const auto ms = parse_rfc3339(date->get_ref<const std::string&>());
    if (!ms) return fail(UpdateCheckFailure::BadResponse, "pub_date is not an RFC 3339 date");
    if (*ms >= 0) release.date = static_cast<std::uint64_t>(*ms);
  }
  const nlohmann::json* entry = nullptr;
  if (const auto platforms = feed.find("platforms"); platforms != feed.end()) {
    if (!platforms->is_object()) return fail(UpdateCheckFailure::BadResponse, "platforms is not an object");
    const std::string word = std::string(target) + "-" + std::string(arch);
    if (auto exact = platforms->find(word); exact != platforms->end()) {
      entry = &*exact;
    } else {
      for (auto it = platforms->begin(); it != platforms->end(); ++it) {
        if (it.key().starts_with(word + "-")) {
          entry = &it.value();
          break;
        }
      }
    }
    if (!entry) return fail(UpdateCheckFailure::BadResponse, "no entry for " + word);
  } else {
    entry = &feed;
  }
  if (!entry->is_object()) return fail(UpdateCheckFailure::BadResponse, "the platform entry is not an object");
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
    return fail(UpdateCheckFailure::BadResponse, "the entry lacks url or signature");
  }
  release.url = url->get<std::string>();
  release.signature = signature->get<std::string>();
  if (!boost::urls::parse_absolute_uri(release.url)) return fail(UpdateCheckFailure::BadResponse, "the url does not parse");
  if (!*newer) return std::optional<UpdateRelease>{};
  return std::optional<UpdateRelease>(std::move(release));
}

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
tl::expected<void, std::string> check_loadable(std::span<const std::uint8_t> bytes, const ElfKind& kind) {
  using R = tl::expected<void, std::string>;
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
    return {};  // a statically linked program
  }
  // A relative path would be looked up from wherever the restart happens to start.
  if (interpreter->empty() || interpreter->front() != '/') {
    return fail("The package's interpreter \"" + printable(*interpreter) + "\" is not an absolute path.");
  }
  struct ::stat st {};
  if (::stat(interpreter->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("The package's interpreter " + printable(*interpreter) + " is not on this system.");
  }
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

}  // namespace

namespace {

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
                                               ProgramCheck check) {
  const auto fail = [](std::string what) -> tl::expected<void, InstallFailure> {
    return tl::unexpected(InstallFailure{InstallFailureKind::Io, what + ": " + std::strerror(errno) + "."});
  };
  if (program.empty() || !program.is_absolute()) {
    return tl::unexpected(InstallFailure{InstallFailureKind::Io, "The installed program's location is not known."});
  }
  if (auto usable = check(bytes); !usable) {
    return tl::unexpected(InstallFailure{InstallFailureKind::Format, usable.error()});
  }
  // A temporary beside the program, flushed, then renamed over it with the folder flushed too.
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto written = platform::write_file_atomically(program, content, {.mode = 0755});
  if (!written) {
    errno = written.error().value();
    return fail("Could not put the new program in place");
  }
  return {};
}

tl::expected<void, std::string> check_header_only(std::span<const std::uint8_t> bytes) {
  return check_header(bytes).map([](const ElfKind&) {});
}

// The install's replacement: only a whole program for this machine takes the program's place,
// since the restart that follows would otherwise crash with no way back.
tl::expected<void, InstallFailure> install_program(const std::filesystem::path& program,
                                                   std::span<const std::uint8_t> bytes) {
  return put_program(program, bytes, check_executable);
}

}  // namespace

tl::expected<void, std::string> check_executable(std::span<const std::uint8_t> bytes) {
  auto kind = check_header(bytes);
  if (!kind) return tl::unexpected(std::move(kind.error()));
  return check_loadable(bytes, *kind);
}

// Only the header here: writers of a stand-in program, such as the install's crash tests, rely on
// it; the install itself goes through install_program.
tl::expected<void, InstallFailure> replace_program(const std::filesystem::path& program,
                                                   std::span<const std::uint8_t> bytes) {
  return put_program(program, bytes, check_header_only);
}

UpdateStatus snapshot_update_status(const UpdateState& state) { return state.snapshot(); }

UpdateStatus apply_update_event(shell::AppHandle& app, UpdateState& state, const UpdateEvent& event) {
  return apply_update_event(state, event,
                            [&app](std::string text) { app.emit_text(kUpdateStatusEvent, std::move(text)); });
}

// ----- The check.

namespace {

struct CheckOutcome {
  std::optional<UpdateCheckFailure> failure;  // none: success
  std::optional<UpdateRelease> release;       // success with an offer
  std::optional<std::uint64_t> retry_after_secs{};  // a failed reply's Retry-After
};

// The feed's reply, through at most kMaxRedirects redirects, each to an "https" address.
asio::awaitable<tl::expected<http::Response, UpdateCheckFailure>> follow_feed(http::Client& client,
                                                                              http::Request request) {
  for (int hops = 0;; ++hops) {
    const std::string asked = request.url;
    auto fetching = client.fetch(request);
    auto reply = co_await std::move(fetching);
    if (!reply) co_return tl::unexpected(classify(reply.error()));
    if (!is_redirect(reply->status)) co_return std::move(*reply);
    if (hops == kMaxRedirects) co_return tl::unexpected(UpdateCheckFailure::Offline);
    auto next = redirect_target(asked, reply->headers);
    if (next.hop == Hop::Insecure) co_return tl::unexpected(UpdateCheckFailure::InsecureUrl);
    if (next.hop == Hop::Invalid) co_return tl::unexpected(UpdateCheckFailure::Offline);
    request.url = std::move(next.url);
  }
}

asio::awaitable<CheckOutcome> ask_feed(const UpdateComponentConfig& config, const std::string& endpoint,
                                       const std::string& current, runtime::Clock& clock) {
  http::Request request;
  request.url = fill_endpoint(endpoint, config.target, config.arch, current);
  if (!is_https(request.url)) co_return CheckOutcome{UpdateCheckFailure::InsecureUrl, std::nullopt};
  auto client = make_client(config);
  if (!client) co_return CheckOutcome{UpdateCheckFailure::Failed, std::nullopt};
  request.headers.push_back({"Accept", "application/json"});
  auto following = follow_feed(*client, std::move(request));
  auto fetching = runtime::with_timeout(clock, config.check_limit, std::move(following));
  auto reply = co_await std::move(fetching);
  if (!reply) co_return CheckOutcome{UpdateCheckFailure::Timeout, std::nullopt};
  if (!*reply) co_return CheckOutcome{reply->error(), std::nullopt};
  const auto& response = **reply;
  const std::string_view body(reinterpret_cast<const char*>(response.body.data()), response.body.size());
  auto offer = read_update_feed(response.status, body, current, config.target, config.arch);
  if (!offer) {
    const bool refused = response.status < 200 || response.status > 299;
    co_return CheckOutcome{offer.error().kind, std::nullopt,
                           refused ? http::retry_after_secs(response.headers) : std::nullopt};
  }
  if (*offer && !is_https((*offer)->url)) co_return CheckOutcome{UpdateCheckFailure::InsecureUrl, std::nullopt};
  co_return CheckOutcome{std::nullopt, std::move(*offer)};
}

}  // namespace

asio::awaitable<UpdateStatus> run_update_check(shell::AppHandle& app, std::shared_ptr<UpdateState> state,
                                               UpdateCheckTrigger trigger) {
  const auto* endpoint = std::get_if<std::string>(&state->endpoint);
  if (!endpoint) co_return state->snapshot();
  if (state->downloading.load() || state->installing.load()) co_return state->snapshot();
  const auto& services = services_of(*state);
  auto& clock = clock_of(services);
  const auto requested = std::chrono::steady_clock::now();
  co_await lock_checks(state->check_lock);
  CheckGuard guard{state->check_lock};
  {
    std::lock_guard lock(state->last_mutex);
    if (state->last_finished) {
      const bool recent = trigger == UpdateCheckTrigger::Manual ? *state->last_finished + 5s >= requested
                                                                : *state->last_finished >= requested;
      if (recent) co_return state->snapshot();
    }
  }
  if (state->downloading.load() || state->installing.load()) co_return state->snapshot();
  apply_update_event(app, *state, events::CheckStarted{});
  const auto started = clock.now();
  const std::string current = state->snapshot().currentVersion;
  auto outcome = co_await ask_feed(services.component, *endpoint, current, clock);
  const auto ms = runtime::ms_since(clock, started);
  if (outcome.failure) {
    OLVARN_WARN(kTarget, "update.check trigger={} status={} current={} latest=- ms={}", trigger_word(trigger),
                failure_word(*outcome.failure), current, ms);
  } else if (outcome.release) {
    OLVARN_INFO(kTarget, "update.check trigger={} status=available current={} latest={} ms={}", trigger_word(trigger),
                current, outcome.release->version, ms);
  } else {
    OLVARN_INFO(kTarget, "update.check trigger={} status=up-to-date current={} latest=- ms={}", trigger_word(trigger),
                current, ms);
  }
  {
    std::lock_guard lock(state->pending_mutex);
    if (!state->downloading.load() && !state->installing.load()) {
      auto& pending = state->pending;
      if (outcome.failure) {
        apply_update_event(app, *state, events::CheckFailed{*outcome.failure});
      } else if (!outcome.release) {
        pending.downloaded.reset();
        pending.available.reset();
        apply_update_event(app, *state, events::UpToDate{});
      } else {
        if (pending.downloaded && pending.downloaded->first->version != outcome.release->version) {
          pending.downloaded.reset();
        }
        auto handle = std::make_shared<const UpdateRelease>(std::move(*outcome.release));
        pending.available = handle;
        apply_update_event(app, *state, events::Available{AvailableUpdate{handle->version, handle->notes, handle->date}});
      }
    }
  }
  {
    std::lock_guard lock(state->last_mutex);
    state->last_finished = std::chrono::steady_clock::now();
    state->last_outcome = std::pair{wall_clock_ms(), !outcome.failure.has_value()};
    state->last_retry_after_secs = outcome.retry_after_secs;
  }
  co_return state->snapshot();
}

// ----- The background schedule.

namespace {

constexpr std::chrono::nanoseconds kAfterSuccess = std::chrono::hours(6);
constexpr std::chrono::nanoseconds kAfterFailure = std::chrono::hours(1);

asio::awaitable<void> run_update_checks(shell::AppHandle& app, std::shared_ptr<UpdateState> state) {
  const auto& services = services_of(*state);
  auto& clock = clock_of(services);
  const auto waited = co_await clock.sleep_for(services.component.first_wait);
  if (!waited) co_return;
  auto trigger = UpdateCheckTrigger::Launch;
  for (;;) {
    bool skip = false;
    {
      std::lock_guard lock(state->last_mutex);
      const auto now = wall_clock_ms();
      if (state->last_outcome && now >= state->last_outcome->first) {
        // A success holds the next check back 6 h, a failure 1 h, or as long as the feed asked, up to 6 h.
        const auto limit = state->last_outcome->second
                               ? kAfterSuccess
                               : runtime::wait_before_retry(kAfterFailure, state->last_retry_after_secs, kAfterSuccess);
        skip = now - state->last_outcome->first <
               static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
      }
    }
    if (!skip) skip = ask(services.is_overlay, app);
    if (!skip) {
      co_await run_update_check(app, state, trigger);
      trigger = UpdateCheckTrigger::Periodic;
    }
    const auto slept = co_await clock.sleep_for(services.component.wake_interval);
    if (!slept) co_return;
  }
}

}  // namespace

void start_update_checks(shell::AppHandle& app) {
  auto state = app.states().try_get<UpdateState>();
  if (!state || !state->enabled()) return;
  app.runtime().spawn_detached(run_update_checks(app, state), "update-checks");
}

// ----- The download.

namespace {

struct DownloadResult {
  std::optional<UpdateDownloadFailure> failure;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  PackageBytes bytes;
  std::string detail;
};

asio::awaitable<DownloadResult> fetch_package(shell::AppHandle& app, std::shared_ptr<UpdateState> state,
                                              ReleaseHandle release, runtime::Clock::time_point start) {
  const auto& config = services_of(*state).component;
  auto& clock = clock_of(services_of(*state));
  DownloadResult result;
  auto client = make_client(config);
  if (!client) {
    result.failure = UpdateDownloadFailure::Failed;
    co_return result;
  }
  http::Request request;
  request.url = release->url;
  request.headers.push_back({"Accept", "application/octet-stream"});
  auto sending = client->send(request);
  auto reply = co_await std::move(sending);
  for (int hops = 0; reply && is_redirect(reply->status()); ++hops) {
    auto next = redirect_target(request.url, reply->headers());
    if (hops == kMaxRedirects || next.hop != Hop::Next) {
      result.failure = UpdateDownloadFailure::Network;
      result.detail = hops == kMaxRedirects        ? "More than " + std::to_string(kMaxRedirects) + " redirects."
                      : next.hop == Hop::Insecure ? "A redirect left https for " + next.url + "."
                                                  : std::string("A redirect named no usable address.");
      co_return result;
    }
    request.url = std::move(next.url);
    reply = tl::unexpected(http::Error{});  // the redirect's reply ends before the next request
    auto resending = client->send(request);
    reply = co_await std::move(resending);
  }
  if (!reply) {
    result.failure = reply.error().kind == http::ErrorKind::TimedOut ? UpdateDownloadFailure::Timeout
                                                                     : UpdateDownloadFailure::Network;
    result.detail = reply.error().detail;
    co_return result;
  }
  if (reply->status() < 200 || reply->status() > 299) {
    result.failure = UpdateDownloadFailure::Network;
    result.detail = "Download request failed with status: " + std::to_string(reply->status());
    co_return result;
  }
  if (const auto* length = http::find_header(reply->headers(), "Content-Length")) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && end == length->data() + length->size()) result.total = n;
  }
  // The buffer grows with the bytes that arrive: the announced length is the server's word only,
  // and reserving it would hold up to kMaxPackageBytes for a reply that may bring a few bytes.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  std::optional<std::uint64_t> last_progress;
  // Hashing as the bytes arrive keeps the check after the download down to the signatures.
  auto hasher = std::make_shared<PackageHasher>();
  for (;;) {
    auto chunk = co_await reply->next_chunk();
    if (!chunk) {
      result.failure = chunk.error().kind == http::ErrorKind::TimedOut ? UpdateDownloadFailure::Timeout
                                                                       : UpdateDownloadFailure::Network;
      result.detail = chunk.error().detail;
      co_return result;
    }
    if (!*chunk) break;
    const auto n = static_cast<std::uint64_t>((*chunk)->size());
    result.received = result.received > UINT64_MAX - n ? UINT64_MAX : result.received + n;
    if (result.received > kMaxPackageBytes || (result.total && *result.total > kMaxPackageBytes)) {
      result.failure = UpdateDownloadFailure::TooLarge;
      co_return result;  // dropping the reply ends the transfer
    }
    bytes->insert(bytes->end(), (*chunk)->begin(), (*chunk)->end());
    hasher->update(**chunk);
    const auto now = runtime::ms_since(clock, start);
    const bool reached = result.total && result.received >= *result.total;
    if (!last_progress || reached ||
        now - *last_progress >= static_cast<std::uint64_t>(config.progress_interval.count())) {
      last_progress = now;
      apply_update_event(app, *state, events::DownloadProgress{result.received, result.total});
    }
  }
  const auto hash = hasher->finish();
  auto verify = [config, release, bytes, hash] { return verify_release(config, *release, *bytes, hash); };
  auto verifying = app.runtime().run_blocking(std::move(verify));
  auto verified = co_await std::move(verifying);
  if (!verified) {
    result.failure = UpdateDownloadFailure::BadSignature;
    result.detail = verified.error();
    co_return result;
  }
  result.bytes = std::move(bytes);
  co_return result;
}

asio::awaitable<void> run_update_download(shell::AppHandle& app, std::shared_ptr<UpdateState> state,
                                          ReleaseHandle release) {
  auto& clock = clock_of(services_of(*state));
  const auto start = clock.now();
  DownloadResult result;
  try {
    auto fetching = runtime::with_timeout(clock, services_of(*state).component.download_limit,
                                          fetch_package(app, state, release, start));
    auto fetched = co_await std::move(fetching);
    if (fetched) result = std::move(*fetched);
    else result.failure = UpdateDownloadFailure::Timeout;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      std::lock_guard lock(state->pending_mutex);
      state->downloading.store(false);
      throw;
    }
    result.failure = UpdateDownloadFailure::Failed;
    result.detail = e.what();
  } catch (const std::exception& e) {
    result.failure = UpdateDownloadFailure::Failed;
    result.detail = e.what();
  }
  const auto ms = runtime::ms_since(clock, start);
  const std::string total = result.total ? std::to_string(*result.total) : "-";
  if (result.failure) {
    OLVARN_WARN(kTarget, "update.download status={} version={} bytes={} total={} ms={}", failure_word(*result.failure),
                release->version, result.received, total, ms);
    if (!result.detail.empty()) OLVARN_WARN(kTarget, "update.download detail={}", result.detail);
  } else {
    OLVARN_INFO(kTarget, "update.download status=ok version={} bytes={} total={} ms={}", release->version,
                result.received, total, ms);
  }
  std::lock_guard lock(state->pending_mutex);
  // The record changes before the flag clears, so whoever sees the flag clear sees the outcome.
  if (result.failure) {
    apply_update_event(app, *state, events::DownloadFailed{*result.failure});
  } else {
    state->pending.downloaded = std::pair{release, result.bytes};
    apply_update_event(app, *state, events::Downloaded{});
  }
  state->downloading.store(false);
}

std::string disabled_sentence(const UpdateStatus& status) {
  return status.message.value_or(std::string(kUpdatesOffSentence));
}

}  // namespace

tl::expected<UpdateStatus, std::string> start_update_download(shell::AppHandle& app,
                                                              const std::shared_ptr<UpdateState>& state) {
  const auto snapshot = state->snapshot();
  if (snapshot.state == UpdatePhase::Disabled) return tl::unexpected(disabled_sentence(snapshot));
  if (ask(services_of(*state).is_overlay, app)) return tl::unexpected(std::string(kFinishSessionSentence));
  std::lock_guard lock(state->pending_mutex);
  if (state->downloading.load() || state->installing.load()) return state->snapshot();
  auto& pending = state->pending;
  if (!pending.available) return tl::unexpected(std::string("There's no update to download. Check for updates first."));
  if (pending.downloaded && pending.downloaded->first->version == pending.available->version) {
    return apply_update_event(app, *state, events::Downloaded{});
  }
  pending.downloaded.reset();
  state->downloading.store(true);
  auto record = apply_update_event(app, *state, events::DownloadStarted{});
  app.runtime().spawn_detached(run_update_download(app, state, pending.available), "update-download");
  return record;
}

// ----- The install.

namespace {

void refuse_update_install(shell::AppHandle& app, UpdateState& state, UpdateInstallRefusal reason, std::uint64_t drain_ms,
                           const std::string& from, const std::string& to) {
  OLVARN_INFO(kTarget, "update.install status=refused reason={} from={} to={} drain_ms={}", refusal_word(reason), from,
              to, drain_ms);
  std::lock_guard lock(state.pending_mutex);
  apply_update_event(app, state, events::InstallRefused{reason});
  state.installing.store(false);
}

void restart_for_update(shell::AppHandle& app, const UpdateServices& services) {
  if (services.end_session) (void)services.end_session(app);  // the drain has waited already
  OLVARN_INFO(kTarget, "update.install status=restarting");
}

asio::awaitable<void> run_update_install(shell::AppHandle& app, std::shared_ptr<UpdateState> state,
                                         ReleaseHandle release, PackageBytes bytes) {
  const auto& services = services_of(*state);
  auto& clock = clock_of(services);
  const std::string from = state->snapshot().currentVersion;
  const std::string to = release->version;
  if (ask(services.is_overlay, app)) {
    refuse_update_install(app, *state, UpdateInstallRefusal::Session, 0, from, to);
    co_return;
  }
  const auto drain_start = clock.now();
  if ((ask(services.listening_busy, app) || ask(services.meetings_pending, app)) && services.end_session) {
    auto draining = services.end_session(app);
    co_await std::move(draining);
  }
  const auto drain_ms = runtime::ms_since(clock, drain_start);
  if (ask(services.is_overlay, app)) {
    refuse_update_install(app, *state, UpdateInstallRefusal::Session, drain_ms, from, to);
    co_return;
  }
  if (ask(services.listening_busy, app) || ask(services.meetings_pending, app)) {
    refuse_update_install(app, *state, UpdateInstallRefusal::Saving, drain_ms, from, to);
    co_return;
  }
  OLVARN_INFO(kTarget, "update.install status=starting from={} to={} drain_ms={}", from, to, drain_ms);
  // The job owns copies of what it needs: when it outlasts its limit it finishes on its own.
  const auto program = services.component.program;
  auto replace = [program, bytes] { return install_program(program, *bytes); };
  auto job = app.runtime().run_blocking(std::move(replace));
  std::optional<InstallFailure> failure;
  bool hung = false;
  try {
    auto installing = runtime::with_timeout(clock, services.component.install_limit, std::move(job));
    auto done = co_await std::move(installing);
    if (!done) hung = true;
    else if (!*done) failure = done->error();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = InstallFailure{InstallFailureKind::Io, e.what()};
  }
  if (!hung && !failure) {
    restart_for_update(app, services);
    if (services.restart) services.restart(app);
    co_return;
  }
  OLVARN_ERROR(kTarget, "update.install status=failed reason={} from={} to={}",
               hung ? std::string_view("hung") : install_failure_word(failure->kind), from, to);
  if (failure) OLVARN_ERROR(kTarget, "update.install detail={}", failure->detail);
  app.present_window("main");
  std::lock_guard lock(state->pending_mutex);
  apply_update_event(app, *state, events::InstallFailed{hung});
  state->installing.store(false);
}

}  // namespace

tl::expected<UpdateStatus, std::string> start_update_install(shell::AppHandle& app,
                                                             const std::shared_ptr<UpdateState>& state) {
  const auto snapshot = state->snapshot();
  if (snapshot.state == UpdatePhase::Disabled) return tl::unexpected(disabled_sentence(snapshot));
  std::lock_guard lock(state->pending_mutex);
  if (state->installing.load()) return state->snapshot();
  auto& pending = state->pending;
  if (!pending.downloaded) return tl::unexpected(std::string("Download the update first."));
  state->installing.store(true);
  if (ask(services_of(*state).is_overlay, app)) {
    state->installing.store(false);
    OLVARN_INFO(kTarget, "update.install status=refused reason=session from={} to={} drain_ms=0", snapshot.currentVersion,
                pending.downloaded->first->version);
    return tl::unexpected(std::string(kFinishSessionSentence));
  }
  if (state->snapshot().state != UpdatePhase::Downloaded) apply_update_event(app, *state, events::Downloaded{});
  auto record = apply_update_event(app, *state, events::InstallStarted{});
  if (record.state != UpdatePhase::Installing) {
    state->installing.store(false);
    return tl::unexpected(std::string("Download the update first."));
  }
  app.runtime().spawn_detached(
      run_update_install(app, state, pending.downloaded->first, pending.downloaded->second), "update-install");
  return record;
}

}  // namespace olvarn::updater
