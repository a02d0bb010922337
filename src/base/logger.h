#pragma once
// The process logger: "<prefix>YYYY/MM/DD HH:MM:SS message\n" in local time,
// to one or two sinks. tell() is for the person at the terminal: stderr,
// no time stamp.
#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace nolvane {

class Logger {
 public:
  void setPrefix(std::string prefix);
  // Primary sink (stderr by default) and an optional second sink (e.g. the
  // log file). The logger does not own the FILE pointers.
  void setSinks(std::FILE* primary, std::FILE* secondary = nullptr);
  std::FILE* primary() const { return primary_; }

  void write(const std::string& message);

  template <class... Args>
  void printf(fmt::format_string<Args...> f, Args&&... args) {
    write(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::mutex mu_;
  std::string prefix_;
  std::FILE* primary_ = stderr;
  std::FILE* secondary_ = nullptr;
};

Logger& logger();

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logger().write(fmt::format(f, std::forward<Args>(args)...));
}

// A line for the person at the terminal (stderr, no time stamp).
void tellLine(const std::string& text);
template <class... Args>
void tell(fmt::format_string<Args...> f, Args&&... args) {
  tellLine(fmt::format(f, std::forward<Args>(args)...));
}

// "YYYY/MM/DD HH:MM:SS " for the given UNIX time, local zone.
std::string logTimestamp(std::time_t t);

}  // namespace nolvane
