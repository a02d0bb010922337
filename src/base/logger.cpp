#include "base/logger.h"

#include <ctime>

#include "base/format.h"

namespace nolvane {

Logger& logger() {
  static Logger instance;
  return instance;
}

void Logger::setPrefix(std::string prefix) {
  std::lock_guard lk(mu_);
  prefix_ = std::move(prefix);
}

void Logger::setSinks(std::FILE* primary, std::FILE* secondary) {
  std::lock_guard lk(mu_);
  primary_ = primary;
  secondary_ = secondary;
}

std::string logTimestamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Logger::write(const std::string& message) {
  // Messages carry texts from the hub and the network: no terminal controls
  // and no line breaks, so one message is one line and cannot forge another.
  std::string line = logTimestamp(std::time(nullptr)) + stripControls(message);
  std::lock_guard lk(mu_);
  line.insert(0, prefix_);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  for (std::FILE* f : {primary_, secondary_}) {
    if (!f) continue;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  }
}

void tellLine(const std::string& text) {
  std::string line = stripControls(text, true);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace nolvane
