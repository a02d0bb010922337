#pragma once
// A download meter: wraps the body stream and redraws one terminal line as
// bytes pass through it.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace nolvane::agent {

// The line as drawn: "\r[██…··] 50%  …" with a known total, or
// "\rdownloaded …" without one.
std::string progressLine(int64_t read, int64_t total, double elapsedSeconds);

class ProgressReader {
 public:
  // Returns the count read (0 at the end) or the source's error.
  using Source = std::function<Result<size_t>(std::span<char>)>;

  // total <= 0: the length is unknown.
  ProgressReader(Source r, int64_t total, Clock::time_point started, std::FILE* out)
      : r_(std::move(r)), total_(total), started_(started), out_(out) {}

  // Reads from the source and redraws at most every 100 ms.
  Result<size_t> read(std::span<char> buf);
  void print();
  // Draws the final line and ends it.
  void finish();

 private:
  Source r_;
  int64_t total_;
  int64_t read_ = 0;
  std::optional<Clock::time_point> last_;
  Clock::time_point started_;
  std::FILE* out_;
};

}  // namespace nolvane::agent
