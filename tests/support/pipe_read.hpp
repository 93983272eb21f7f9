// Reading a child process's output in tests, every wait bounded by a deadline.
//
//   const auto deadline = std::chrono::steady_clock::now() + 10s;
//   std::string out = test_support::read_until_closed(fd, deadline);   // EOF, error or deadline
//
// Header-only. Thread safety: plain functions.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace olvarn::test_support {

// Whole milliseconds left until `deadline`, never negative (a poll timeout).
inline int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// Everything readable from `fd` until its writers close it, a read fails or `deadline` passes.
inline std::string read_until_closed(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace olvarn::test_support
