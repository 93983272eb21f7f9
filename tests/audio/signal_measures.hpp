// Small signal measures for the audio tests and benchmarks, and the raw sample files they read
// (16 kHz mono signed 16-bit). No test framework here, so a benchmark can use them too.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace olvarn::audio::testing {

// The samples of a raw file of 16 kHz mono signed 16-bit audio; empty when it cannot be read.
inline std::vector<std::int16_t> read_raw_samples(const std::string& path) {
  std::vector<std::int16_t> out;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::int16_t buf[4096];
    for (std::size_t n; (n = std::fread(buf, sizeof buf[0], 4096, f)) > 0;) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
  }
  return out;
}

inline double energy(const std::vector<double>& x, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t k = from; k < std::min(to, x.size()); ++k) e += x[k] * x[k];
  return e;
}

inline double db(double ratio) { return 10.0 * std::log10(ratio); }

struct Match {
  double correlation = -1.0;
  int lag = 0;  // a[k] matches b[k + lag]
};

// The highest normalised correlation of `a` with `b` shifted by up to `max_lag` samples either
// way, over [from, to).
inline Match best_match(const std::vector<double>& a, const std::vector<double>& b, std::size_t from, std::size_t to,
                        int max_lag) {
  Match best;
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t k = from; k < to; ++k) {
      const auto j = static_cast<std::ptrdiff_t>(k) + lag;
      if (j < 0 || static_cast<std::size_t>(j) >= b.size() || k >= a.size()) continue;
      const double bj = b[static_cast<std::size_t>(j)];
      ab += a[k] * bj;
      aa += a[k] * a[k];
      bb += bj * bj;
    }
    if (aa > 0 && bb > 0 && ab / std::sqrt(aa * bb) > best.correlation) best = {ab / std::sqrt(aa * bb), lag};
  }
  return best;
}

// How well `ref` matches the stretch of `heard` where it fits best, wherever that is: a coarse
// search on 10 ms loudness envelopes, then a sample-exact one around the best envelope match.
// The normalised correlation over the part of `ref` that lies inside `heard`.
inline double match_anywhere(const std::vector<double>& heard, const std::vector<double>& ref) {
  constexpr std::size_t kBin = 160;
  auto envelope = [](const std::vector<double>& x) {
    std::vector<double> e(x.size() / kBin, 0.0);
    for (std::size_t k = 0; k < e.size() * kBin; ++k) e[k / kBin] += std::abs(x[k]);
    return e;
  };
  const auto eh = envelope(heard), er = envelope(ref);
  if (eh.empty() || er.empty()) return -1.0;
  auto overlap_corr = [](const std::vector<double>& a, const std::vector<double>& b, std::ptrdiff_t lag) {
    // a[k] against b[k + lag]
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
      const auto j = static_cast<std::ptrdiff_t>(k) + lag;
      if (j < 0 || static_cast<std::size_t>(j) >= b.size()) continue;
      const double bj = b[static_cast<std::size_t>(j)];
      ab += a[k] * bj;
      aa += a[k] * a[k];
      bb += bj * bj;
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : -1.0;
  };
  const auto half = static_cast<std::ptrdiff_t>(er.size() / 2);
  std::ptrdiff_t best_bin = 0;
  double best = -2.0;
  for (std::ptrdiff_t lag = -half; lag < static_cast<std::ptrdiff_t>(eh.size()) - half; ++lag) {
    const double c = overlap_corr(er, eh, lag);
    if (c > best) {
      best = c;
      best_bin = lag;
    }
  }
  double fine = -1.0;
  const auto centre = best_bin * static_cast<std::ptrdiff_t>(kBin);
  for (std::ptrdiff_t lag = centre - 2 * static_cast<std::ptrdiff_t>(kBin); lag <= centre + 2 * static_cast<std::ptrdiff_t>(kBin); ++lag) {
    fine = std::max(fine, overlap_corr(ref, heard, lag));
  }
  return fine;
}

}  // namespace olvarn::audio::testing
