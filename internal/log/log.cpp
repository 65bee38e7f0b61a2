/*
 * Turns log calls into text lines and hands them to the process-wide sink. Log copies the shared
 * pointer to the current sink under a mutex, filters by level, lets FormatRecord build the line
 * and calls the writer with that mutex released. Replacing the default therefore leaves a record
 * already under way on the sink it started with.
 */
#include "internal/log/log.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "internal/base/duration.h"
#include "internal/base/text.h"
#include "internal/base/time_text.h"

namespace orvalis::log {

namespace {

// Allocated once and never deleted, like the slot below, so code that logs while static objects
// are being destroyed at exit still finds both.
std::mutex& DefaultMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::shared_ptr<const Sink>& DefaultSlot() {
  static auto* slot = new std::shared_ptr<const Sink>(
      std::make_shared<const Sink>(Sink{Level::kInfo, {}, StdoutWriter(), &base::SystemClock()}));
  return *slot;
}

// An empty text needs quotes too, or the item would end at its equals sign.
bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  for (char c : s) {
    if (c == ' ' || c == '=' || c == '"') return true;
  }
  return base::HasUnprintable(s);
}

void AppendItem(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line += ' ';
  line += NeedsQuotes(key) ? base::Quote(key) : std::string(key);
  line += '=';
  line += NeedsQuotes(value) ? base::Quote(value) : std::string(value);
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only for a number cast to Level that is none of the four enumerators.
  return "INFO";
}

}  // namespace

Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::kDebug;
  if (text == "warn") return Level::kWarn;
  if (text == "error") return Level::kError;
  return Level::kInfo;
}

std::string Value::Render() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    // Gives the shortest text that reads back as the same double: 2.5 stays "2.5", where
    // std::to_string would give "2.500000".
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(base::Duration d) const { return base::FormatDuration(d); }
    std::string operator()(base::Time t) const { return base::FormatLogTime(t); }
  };
  return std::visit(Visitor{}, v_);
}

Writer StdoutWriter() {
  return [](std::string_view line) {
    // One mutex for all writers this function returns, so two sinks writing to stdout still take
    // turns.
    static std::mutex write_mu;
    std::lock_guard lock(write_mu);
    std::string out(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  };
}

void InstallDefault(std::shared_ptr<const Sink> sink) {
  std::lock_guard lock(DefaultMutex());
  DefaultSlot() = std::move(sink);
}

std::shared_ptr<const Sink> CurrentDefault() {
  std::lock_guard lock(DefaultMutex());
  return DefaultSlot();
}

// Attributes keep a fixed order: sink defaults, then bound ones, then the call's own. A key given
// twice appears twice.
std::string FormatRecord(const Sink& sink, Level level, std::string_view msg, const Attrs& bound,
                         std::initializer_list<Attr> attrs) {
  std::string line;
  AppendItem(line, "time", base::FormatLogTime(sink.clock->Now()));
  AppendItem(line, "level", LevelName(level));
  AppendItem(line, "msg", msg);
  for (const auto& a : sink.defaults) AppendItem(line, a.key, a.value.Render());
  for (const auto& a : bound) AppendItem(line, a.key, a.value.Render());
  for (const auto& a : attrs) AppendItem(line, a.key, a.value.Render());
  return line;
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger child = *this;
  child.bound_.insert(child.bound_.end(), attrs.begin(), attrs.end());
  return child;
}

// Only a hint: the default may change before the record is logged, so Log checks again against the
// sink it uses.
bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(CurrentDefault()->level);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  auto sink = CurrentDefault();
  if (static_cast<int>(level) < static_cast<int>(sink->level)) return;
  std::string line = FormatRecord(*sink, level, msg, bound_, attrs);
  // A sink without a writer drops the line.
  if (sink->write) sink->write(line);
}

std::string CurrentExceptionText() {
  try {
    // Rethrows to learn the type; with no exception being handled this would end in
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string StackText() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // backtrace_symbols returns one malloc block for the array and its strings, so a single free
  // releases it. If it returns null, the loop prints raw addresses.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string stack;
  for (int i = 0; i < n; ++i) {
    stack += symbols ? std::string(symbols.get()[i]) : fmt::format("{}", frames[i]);
    stack += "\n";
  }
  return stack;
}

void LogUnexpected(const Logger& logger, std::string_view where) {
  logger.Error("unexpected failure", {{"where", where}, {"error", CurrentExceptionText()}, {"stack", StackText()}});
}

}  // namespace orvalis::log
