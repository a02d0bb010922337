#pragma once
// Byte sources and sinks under the relay framing, and the buffered reader
// that every frame is read through (so bytes that arrived together with the
// upgrade response are not lost).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace nolvane::wsrelay {

// The relay ended the stream ("EOF"), and the stream ending inside a
// frame or line ("unexpected EOF"). Both carry ErrorKind::Closed.
Error endOfStream();
Error unexpectedEndOfStream();
// True for endOfStream() itself (not for a truncated frame).
bool isEndOfStream(const Error& e);

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one byte into buf (buf is never empty); endOfStream() at
  // the end.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of data or fails.
  virtual Status write(std::span<const uint8_t> data) = 0;
};

// Fills buf completely: endOfStream() if nothing was read,
// unexpectedEndOfStream() if the stream ended part way.
Status readFull(ByteReader& r, std::span<uint8_t> buf);

// A reader over another reader with a fixed buffer.
class BufferedReader : public ByteReader {
 public:
  explicit BufferedReader(ByteReader& src, size_t size = 4096) : src_(src), buf_(size) {}

  Result<size_t> read(std::span<uint8_t> out) override;
  // One line up to and including its line feed. A line longer than
  // maxLine fails, so a hostile peer cannot grow it without bound.
  Result<std::string> readLine(size_t maxLine = 16384);
  size_t buffered() const { return end_ - start_; }
  std::span<const uint8_t> peek() const { return {buf_.data() + start_, end_ - start_}; }

 private:
  Status fill();

  ByteReader& src_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
};

// A reader over bytes in memory (tests, fuzzing).
class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> read(std::span<uint8_t> buf) override;

 private:
  std::span<const uint8_t> data_;
};

// A writer that appends to a vector, remembering each write call.
class MemoryWriter : public ByteWriter {
 public:
  Status write(std::span<const uint8_t> data) override;
  std::vector<uint8_t> bytes;
  size_t writes = 0;
};

}  // namespace nolvane::wsrelay
