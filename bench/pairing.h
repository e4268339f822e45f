// A measure of ours against the tool a user would pick instead, timed interleaved: each round
// runs both, in alternating order, so that whatever else the machine does falls on both alike.
// Each measure prints one tab-separated row, which scripts/bench gathers into one table:
//   BENCH <measure> <ours, ms> <anchor, ms> <ratio> <goal>
#pragma once

#include <functional>
#include <string>

namespace bench {

struct Pairing {
  std::string measure;
  std::function<void()> ours;
  std::function<void()> anchor;
  double goal;  // the ratio ours/anchor to stay at or under
  int rounds = 200;
};

// The medians of both, and their ratio. Returns the ratio.
double run(const Pairing& p);

}  // namespace bench
