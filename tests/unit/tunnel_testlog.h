#pragma once
// Captures the process logger's lines (without their time stamps) for the
// duration of a test.
#include <cstdio>
#include <string>
#include <vector>

#include "base/logger.h"

namespace nolvane::testlog {

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()), old_(logger().primary()) { logger().setSinks(file_); }
  ~LogCapture() {
    logger().setSinks(old_);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Messages logged so far, time stamp ("YYYY/MM/DD HH:MM:SS ") removed.
  std::vector<std::string> lines() const {
    std::fflush(file_);
    std::rewind(file_);
    std::vector<std::string> out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, file_)) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* file_;
  std::FILE* old_;
};

}  // namespace nolvane::testlog
