#pragma once
// The engine's logger: a level and a prefix. The agent asks for errors only,
// prefixed "nolvane-wg: "; nolvane-wg can turn on verbose lines.
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nolvane::wg {

enum class LogLevel { Silent = 0, Error = 1, Verbose = 2 };

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Lines go to standard output unless a sink is given.
  explicit Logger(LogLevel level = LogLevel::Error, std::string prefix = "", Sink sink = {});

  template <class... Args>
  void errorf(fmt::format_string<Args...> f, Args&&... args) const {
    if (level_ >= LogLevel::Error) write(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void verbosef(fmt::format_string<Args...> f, Args&&... args) const {
    if (level_ >= LogLevel::Verbose) write(fmt::format(f, std::forward<Args>(args)...));
  }
  LogLevel level() const { return level_; }

 private:
  void write(const std::string& message) const;

  LogLevel level_;
  std::string prefix_;
  Sink sink_;
};

}  // namespace nolvane::wg
