/*
 * Draws a download meter on one terminal line. ProgressReader wraps a Source and counts the bytes
 * that pass through. At most every 100 ms it calls print, which formats progressLine from the
 * count, total and elapsed time. finish draws a last line and ends it with a newline. Each line
 * begins with '\r', so every redraw overwrites the one before.
 */
#include "agent/update/progress.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/format.h"

namespace nolvane::agent {

namespace {

constexpr int kBarCells = 28;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

std::string repeat(std::string_view cell, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += cell;
  return s;
}

}  // namespace

std::string progressLine(int64_t read, int64_t total, double elapsedSeconds) {
  // Avoids dividing by zero right at the start.
  if (elapsedSeconds <= 0) elapsedSeconds = 0.001;
  double speed = static_cast<double>(read) / elapsedSeconds;
  std::string speedText = humanBytes(speed > 0 ? static_cast<uint64_t>(speed) : 0);
  std::string readText = humanBytes(read > 0 ? static_cast<uint64_t>(read) : 0);
  if (total <= 0) return fmt::format("\rdownloaded {}  {}/s   ", readText, speedText);
  // The ratio is capped at 1, so a body longer than announced still fills at most 28 cells: 50 of
  // 200 bytes gives 0.25, 7 filled cells, 21 dots and 25%.
  double ratio = std::min(1.0, static_cast<double>(read) / static_cast<double>(total));
  int filled = static_cast<int>(kBarCells * ratio);
  return fmt::format("\r[{}{}] {:3.0f}%  {} / {}  {}/s   ", repeat("█", filled), repeat("·", kBarCells - filled),
                     100 * ratio, readText, humanBytes(static_cast<uint64_t>(total)), speedText);
}

Result<size_t> ProgressReader::read(std::span<char> buf) {
  auto n = r_(buf);
  // A failed read adds nothing, may still redraw, and its error is returned unchanged.
  if (n) read_ += static_cast<int64_t>(*n);
  auto now = Clock::now();
  // With no earlier draw, the first read always draws.
  if (!last_ || now - *last_ > kRedrawEvery) {
    print();
    last_ = now;
  }
  return n;
}

void ProgressReader::print() {
  double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
  std::string line = progressLine(read_, total_, elapsed);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void ProgressReader::finish() {
  print();
  std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace nolvane::agent
