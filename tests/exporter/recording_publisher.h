// A publisher that keeps what it is asked to publish and can be told to fail
// a given call, in place of a broker.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "exporter/publisher.h"

namespace exporter::fakes {

struct Published {
  std::string topic;
  std::string payload;
  bool retain = false;

  bool operator==(const Published&) const = default;
  friend void PrintTo(const Published& p, std::ostream* os) {
    *os << p.topic << (p.retain ? " (retained) " : " ") << p.payload;
  }
};

class RecordingPublisher final : public Publisher {
 public:
  // The error the call numbered `call` (counting from 1) returns; that
  // message is not kept.
  void failCall(std::size_t call, std::string error = "mqtt publish: connection reset") {
    failCall_ = call;
    error_ = std::move(error);
  }

  base::Status publishQos1(const base::Context&, std::string_view topic, std::string_view payload,
                           bool retain) override {
    if (++calls_ == failCall_) return base::fail(error_);
    published.push_back(Published{std::string(topic), std::string(payload), retain});
    return {};
  }

  std::size_t calls() const { return calls_; }

  std::vector<Published> published;

 private:
  std::size_t calls_ = 0;
  std::optional<std::size_t> failCall_;
  std::string error_;
};

}  // namespace exporter::fakes
