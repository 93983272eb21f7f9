// The precompiled header of the libraries: what most units of src/ and tests/support include.
// Only headers that do not depend on a target's own macros belong here (see
// cmake/OlvarnTargets.cmake).
//
// Asio stays out: g++ 12 does not keep `#pragma GCC diagnostic` inside a precompiled header, and
// runtime/asio.hpp needs one to silence the compiler's false -Wnull-dereference in Asio's code.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>
