#pragma once
// The output cut of shell steps: how much of a standard output or standard
// error stream is kept, and the bounded collector the runners read a
// child's streams into, so that a runaway command never holds more than the
// kept part (plus at most as much again) in memory. TruncateBytes is a pure
// function; an OutputCollector belongs to one thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvalis::shellrun {

// One stream as stored: the kept bytes, whether the stream was longer than
// the limit, and how many bytes the process wrote in all.
struct StreamOutput {
  std::string bytes;
  bool truncated = false;
  std::int64_t total_bytes = 0;
  bool operator==(const StreamOutput&) const = default;
};

// A maximum of 0 or less, or an input not longer than the maximum, keeps the
// input whole. Otherwise the last `maximum` bytes when `mode` is exactly
// "tail", the first `maximum` bytes for any other mode. Counts bytes; a cut
// may split a multi-byte character.
StreamOutput TruncateBytes(std::string_view bytes, std::int64_t maximum, std::string_view mode);

// The limit the runners collect with; the step loop's defaults.
struct OutputLimit {
  std::int64_t max_bytes = 65536;  // values below 1 mean 65,536
  std::string mode = "tail";
};

// Collects a stream chunk by chunk and ends with exactly what TruncateBytes
// would give for the whole stream.
class OutputCollector {
 public:
  explicit OutputCollector(const OutputLimit& limit);
  void Append(std::string_view chunk);
  StreamOutput Finish() &&;

 private:
  std::size_t max_;
  bool tail_;
  std::string kept_;  // head: at most max_ bytes; tail: at most 2 * max_ bytes
  std::int64_t total_ = 0;
};

}  // namespace orvalis::shellrun
