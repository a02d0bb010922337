#include "wg/logger.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace nolvane::wg {

Logger::Logger(LogLevel level, std::string prefix, Sink sink)
    : level_(level), prefix_(std::move(prefix)), sink_(std::move(sink)) {}

void Logger::write(const std::string& message) const {
  // Same line shape as the agent's log: prefix, local date and time, message.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{}{} {}", prefix_, stamp, message);
  if (sink_) {
    sink_(line);
    return;
  }
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace nolvane::wg
