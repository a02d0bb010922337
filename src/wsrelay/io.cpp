/*
 * Provides the end-of-stream errors, readFull's loop over any ByteReader, a BufferedReader that
 * serves plain reads and line reads from one fixed buffer, and in-memory readers and writers. The
 * BufferedReader refills its buffer from the source only once the buffer has been emptied, so
 * bytes already buffered are always handed out first and in order.
 */
#include "wsrelay/io.h"

#include <algorithm>
#include <cstring>

namespace nolvane::wsrelay {

Error endOfStream() { return Error("EOF", ErrorKind::Closed); }
Error unexpectedEndOfStream() { return Error("unexpected EOF", ErrorKind::Closed); }
// Both the kind and the exact message must match, so unexpectedEndOfStream(), which has the same
// kind, gives false.
bool isEndOfStream(const Error& e) { return e.kind() == ErrorKind::Closed && e.message() == "EOF"; }

Status readFull(ByteReader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.read(buf.subspan(got));
    if (!n) {
      // A stream that ends after some bytes becomes "unexpected EOF". One that ends before the
      // first byte passes endOfStream() through, so callers can tell a clean end from a truncated
      // one.
      if (got > 0 && isEndOfStream(n.error()))
        return fail(unexpectedEndOfStream());
      return fail(n.error());
    }
    got += *n;
  }
  return {};
}

Status BufferedReader::fill() {
  // The positions are reset before the read, so a failed fill leaves the buffer empty rather than
  // stale.
  start_ = end_ = 0;
  auto n = src_.read(buf_);
  if (!n) return fail(n.error());
  end_ = *n;
  return {};
}

Result<size_t> BufferedReader::read(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  if (start_ == end_) {
    // Large reads bypass the buffer; there is nothing in it to keep in order.
    if (out.size() >= buf_.size()) return src_.read(out);
    if (auto st = fill(); !st) return fail(st.error());
  }
  // For example, with 10 bytes buffered and out of size 4, four bytes are copied and six stay for
  // the next call.
  size_t n = std::min(out.size(), end_ - start_);
  std::memcpy(out.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

Result<std::string> BufferedReader::readLine(size_t maxLine) {
  std::string line;
  for (;;) {
    if (start_ == end_) {
      if (auto st = fill(); !st) {
        if (!line.empty() && isEndOfStream(st.error())) return fail(unexpectedEndOfStream());
        return fail(st.error());
      }
    }
    auto* begin = buf_.data() + start_;
    auto* nl = static_cast<uint8_t*>(std::memchr(begin, '\n', end_ - start_));
    size_t take = nl ? static_cast<size_t>(nl - begin) + 1 : end_ - start_;
    // The limit counts the line feed and is checked before appending. A line is therefore never
    // longer than maxLine, even across several fills.
    if (line.size() + take > maxLine) return fail(Error("line too long"));
    line.append(reinterpret_cast<const char*>(begin), take);
    start_ += take;
    if (nl) return line;
  }
}

Result<size_t> MemoryReader::read(std::span<uint8_t> buf) {
  // Once the remaining data is exhausted, every later read fails with endOfStream(); a read never
  // returns 0.
  if (data_.empty()) return fail(endOfStream());
  size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_ = data_.subspan(n);
  return n;
}

Status MemoryWriter::write(std::span<const uint8_t> data) {
  bytes.insert(bytes.end(), data.begin(), data.end());
  ++writes;
  return {};
}

}  // namespace nolvane::wsrelay
