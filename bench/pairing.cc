/*
 * Times two callables in one loop and reduces each side to its median, so that a few slow rounds
 * barely move the ratio. Up to five unrecorded rounds come first. The setup hook runs before the
 * clock starts, in warm-up rounds too, so its cost stays out of the figures.
 */
#include "bench/pairing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace tavlen::bench {
namespace {

double millisecondsOf(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

// Sorts its own copy; {9, 1, 4, 2} gives (2 + 4) / 2 = 3. The vector must not be empty, since the
// even branch reads the element before the middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double run(const Pairing& p) {
  auto timeOurs = [&] {
    if (p.beforeOurs)
      p.beforeOurs();
    return millisecondsOf(p.ours);
  };
  for (int i = 0; i < std::min(p.rounds, 5); ++i) {  // warm the caches
    timeOurs();
    p.anchor();
  }
  std::vector<double> ours, anchor;
  for (int i = 0; i < p.rounds; ++i) {
    if (i % 2) {
      ours.push_back(timeOurs());
      anchor.push_back(millisecondsOf(p.anchor));
    } else {
      anchor.push_back(millisecondsOf(p.anchor));
      ours.push_back(timeOurs());
    }
  }
  double o = median(ours), a = median(anchor);
  std::printf("BENCH\t%s\t%.3f\t%.3f\t%.2f\t%.2f\n", p.measure.c_str(), o, a, o / a, p.goal);
  std::fflush(stdout);
  return o / a;
}

}  // namespace tavlen::bench
