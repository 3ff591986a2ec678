// One line of the benchmark table. Every figure is ours beside a baseline
// measured in the same run, because absolute times on a shared machine drift;
// the verdict compares the two against the figure's target.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

struct Row {
  std::string figure;    // what was measured
  std::string ours;      // our figure, with its unit
  std::string baseline;  // the baseline's figure, with its unit
  std::string result;    // the figure held to the target: "1.02x", "+3.1 ms"
  std::string target;    // "<= 1.05x"
  bool met = false;
};

// Appends `row` as a Markdown table line to the file named by HAM_BENCH_ROWS,
// or prints it when that is not set.
inline void report(const Row& row) {
  const std::string line = "| " + row.figure + " | " + row.ours + " | " + row.baseline + " | " + row.result +
                           " | " + row.target + " | " + (row.met ? "met" : "MISSED") + " |\n";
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
