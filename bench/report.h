// One line of the benchmark table. Every figure is ours beside a baseline
// measured in the same run, because absolute times on a shared machine drift;
// the verdict compares the two against the figure's target.
//
// Where a figure compares two programs or two code paths, their runs
// alternate (ours, baseline, ours, baseline, ...) and the result is the
// median of the per-pair ratios (or differences): a change of load then
// falls on both sides of a pair alike. The lowest and highest pair beside it
// show the noise.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

struct Row {
  std::string figure;    // what was measured
  std::string ours;      // our figure, with its unit
  std::string baseline;  // the baseline's figure, with its unit
  std::string result;    // the figure held to the target: "1.02x", "+3.1 ms"
  std::string target;    // "<= 1.05x"; empty for a figure without one, shown for what it is
  bool met = false;
  std::string spread{};  // the lowest and highest pair: "0.97x .. 1.04x"; empty where nothing alternates
};

// The median of `values` (the mean of the middle two for an even count); 0
// for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The per-pair figures of alternating runs: their median, lowest and highest.
struct Pairs {
  double median = 0;
  double low = 0;
  double high = 0;
};

// Pairs ours[i] / baseline[i] (or ours[i] - baseline[i]) for every i both
// have.
inline Pairs pairRatios(const std::vector<double>& ours, const std::vector<double>& baseline) {
  std::vector<double> r;
  for (std::size_t i = 0; i < ours.size() && i < baseline.size(); ++i) r.push_back(ours[i] / baseline[i]);
  if (r.empty()) return {};
  return {median(r), *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end())};
}
inline Pairs pairDifferences(const std::vector<double>& ours, const std::vector<double>& baseline) {
  std::vector<double> d;
  for (std::size_t i = 0; i < ours.size() && i < baseline.size(); ++i) d.push_back(ours[i] - baseline[i]);
  if (d.empty()) return {};
  return {median(d), *std::min_element(d.begin(), d.end()), *std::max_element(d.begin(), d.end())};
}

// Appends `row` as a Markdown table line to the file named by HAM_BENCH_ROWS,
// or prints it when that is not set.
inline void report(const Row& row) {
  const std::string line = "| " + row.figure + " | " + row.ours + " | " + row.baseline + " | " + row.result +
                           " | " + (row.spread.empty() ? "-" : row.spread) + " | " +
                           (row.target.empty() ? "none" : row.target) + " | " +
                           (row.target.empty() ? "-"
                            : row.met          ? "met"
                                               : "MISSED") +
                           " |\n";
  const char* path = std::getenv("HAM_BENCH_ROWS");
  std::FILE* out = path != nullptr && *path != '\0' ? std::fopen(path, "a") : nullptr;
  std::fputs(line.c_str(), out != nullptr ? out : stdout);
  if (out != nullptr) std::fclose(out);
}

// A number with `digits` decimals.
inline std::string fixed(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return buf;
}

}  // namespace bench
