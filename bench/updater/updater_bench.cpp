// Checking a 100 MB package against its signature (BLAKE2b-512 of the bytes, then Ed25519), beside
// reading the same file from disk, which is the speed the check should keep up with.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/update_routes.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"
#include "updater/package.hpp"

namespace {

namespace fs = std::filesystem;
using namespace olvarn::updater;
namespace ts = olvarn::test_support;

constexpr std::size_t kPackageBytes = 100 * 1024 * 1024;

struct Fixture {
  fs::path dir;
  std::vector<std::uint8_t> bytes;
  UpdateComponentConfig config;
  UpdateRelease release;
  bool ok = false;

  Fixture() {
    dir = fs::temp_directory_path() / ("olvarn-update-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    bytes.resize(kPackageBytes);
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const auto v = random();
      for (std::size_t b = 0; b < 8; ++b) bytes[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    {
      std::ofstream out(dir / "package.bin", std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    auto keys = ts::make_update_keys(dir / "keys");
    if (!keys) return;
    auto sig = ts::sign_update(*keys, dir / "package.bin", "version:2.0.0");
    if (!sig) return;
    config.pubkey = keys->pubkey_base64;
    release = UpdateRelease{"2.0.0", std::nullopt, std::nullopt, "https://x/p", *sig};
    ok = true;
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The whole check of a package held in memory, as the download keeps it.
void BM_VerifyPackage(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) {
    state.SkipWithError("minisign could not make the fixture");
    return;
  }
  for (auto _ : state) {
    auto verdict = verify_release(f.config, f.release, f.bytes);
    if (!verdict) state.SkipWithError(verdict.error().c_str());
    benchmark::DoNotOptimize(verdict);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPackageBytes));
}

// What is left once the download has hashed the bytes as they came: the two signature checks.
void BM_VerifyAfterStreamedHash(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) {
    state.SkipWithError("minisign could not make the fixture");
    return;
  }
  PackageHasher hasher;
  for (std::size_t at = 0; at < f.bytes.size(); at += 65'536) {
    hasher.update(std::span(f.bytes).subspan(at, std::min<std::size_t>(65'536, f.bytes.size() - at)));
  }
  const auto hash = hasher.finish();
  for (auto _ : state) {
    auto verdict = verify_release(f.config, f.release, f.bytes, hash);
    if (!verdict) state.SkipWithError(verdict.error().c_str());
    benchmark::DoNotOptimize(verdict);
  }
}

// Reading the package file through in 1 MiB pieces: the disk (or page cache) speed.
void BM_ReadPackageFile(benchmark::State& state) {
  auto& f = fixture();
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    const int fd = ::open((f.dir / "package.bin").c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, buffer.data(), buffer.size()) > 0) benchmark::ClobberMemory();
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPackageBytes));
}

BENCHMARK(BM_VerifyPackage)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VerifyAfterStreamedHash)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadPackageFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
