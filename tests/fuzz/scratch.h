// A private directory for the files of one fuzzing run, in memory where there
// is one (a cursor save flushes to stable storage, which on a disk would set
// the pace of the run); removed with everything in it when the run ends.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "property.h"

namespace fuzz {

class Scratch {
 public:
  explicit Scratch(std::string_view name) {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/ham-" + std::string(name) + "-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) violated("a scratch directory can be made", {});
    dir_ = pattern;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // `relative` inside the directory.
  std::string path(std::string_view relative) const { return dir_ + "/" + std::string(relative); }

 private:
  std::string dir_;
};

}  // namespace fuzz
