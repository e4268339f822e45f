// A measure of ours against the tool a user would pick instead, timed interleaved: each round
// runs both, in alternating order, so that whatever else the machine does falls on both alike.
// Each measure prints one tab-separated row, which scripts/bench gathers into one table:
//   BENCH <measure> <ours, ms> <anchor, ms> <ratio> <goal>
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tavlen::bench {

struct Pairing {
  std::string measure;
  std::function<void()> ours;
  std::function<void()> anchor;
  double goal;  // the ratio ours/anchor to stay at or under
  int rounds = 200;
  // Run untimed before each timed run of ours: a file put back as it was, a process stopped.
  std::function<void()> beforeOurs = {};
};

// The medians of both, and their ratio. Returns the ratio.
double run(const Pairing& p);

double median(std::vector<double> v);

}  // namespace tavlen::bench
