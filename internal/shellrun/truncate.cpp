/*
 * Cuts a stream to its first or last bytes, in one call on the whole text or chunk by chunk with a
 * running total. In tail mode the collector lets its buffer run past the limit between appends.
 * Finish therefore makes the last cut, then moves the buffer out.
 */
#include "internal/shellrun/truncate.h"

namespace orvalis::shellrun {

namespace {

constexpr std::int64_t kDefaultMax = 65536;

}  // namespace

StreamOutput TruncateBytes(std::string_view bytes, std::int64_t maximum, std::string_view mode) {
  auto total = static_cast<std::int64_t>(bytes.size());
  if (maximum <= 0 || total <= maximum) return {std::string(bytes), false, total};
  auto keep = static_cast<std::size_t>(maximum);
  if (mode == "tail") return {std::string(bytes.substr(bytes.size() - keep)), true, total};
  return {std::string(bytes.substr(0, keep)), true, total};
}

OutputCollector::OutputCollector(const OutputLimit& limit)
    : max_(static_cast<std::size_t>(limit.max_bytes >= 1 ? limit.max_bytes : kDefaultMax)),
      tail_(limit.mode == "tail") {}

void OutputCollector::Append(std::string_view chunk) {
  total_ += static_cast<std::int64_t>(chunk.size());
  if (!tail_) {
    if (kept_.size() < max_) kept_.append(chunk.substr(0, max_ - kept_.size()));
    return;
  }
  // A chunk that alone fills the limit replaces all that was kept: with a limit of 4, "abcdef"
  // after "xy" leaves "cdef".
  if (chunk.size() >= max_) {
    kept_.assign(chunk.substr(chunk.size() - max_));
    return;
  }
  kept_.append(chunk);
  // Dropping the front only once the buffer doubles keeps appends amortised
  // constant while bounding memory.
  if (kept_.size() > 2 * max_) kept_.erase(0, kept_.size() - max_);
}

StreamOutput OutputCollector::Finish() && {
  bool truncated = total_ > static_cast<std::int64_t>(max_);
  if (tail_ && kept_.size() > max_) kept_.erase(0, kept_.size() - max_);
  return {std::move(kept_), truncated, total_};
}

}  // namespace orvalis::shellrun
