#pragma once
// The process-wide structured logger. A record has a level, a message and
// key/value attributes and is written as one text line:
//   time=... level=INFO msg="..." pid=1 user=root app=orvalis version=dev key=value
// The default sink is replaced as a whole at start-up (InstallDefault);
// Logger values hold only their bound attributes and read the current default
// at every call, so a Logger made early follows later level changes.
// Records may be written from any thread; lines never interleave.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace orvalis::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Exactly "debug", "info", "warn" or "error"; anything else is info.
Level ParseLevel(std::string_view text);

// An attribute value; renders errors as their message, durations in their
// duration text, times like the record time, booleans as true/false.
class Value {
 public:
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(v);
    } else {
      v_ = static_cast<std::uint64_t>(v);
    }
  }
  Value(bool v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(base::Duration v) : v_(v) {}
  Value(base::Time v) : v_(v) {}
  Value(const base::Error& e) : v_(e.message()) {}

  std::string Render() const;

 private:
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool, base::Duration, base::Time> v_;
};

struct Attr {
  std::string key;
  Value value;
};

using Attrs = std::vector<Attr>;
using Writer = std::function<void(std::string_view line)>;

// What a process-wide logger is: a minimum level, the attributes every record
// carries, and where complete lines go.
struct Sink {
  Level level = Level::kInfo;
  Attrs defaults;
  Writer write;
  base::Clock* clock = &base::SystemClock();
};

// Writes each line with one fwrite to standard output and flushes it.
Writer StdoutWriter();

void InstallDefault(std::shared_ptr<const Sink> sink);
std::shared_ptr<const Sink> CurrentDefault();

// The line of one record, without the trailing line feed.
std::string FormatRecord(const Sink& sink, Level level, std::string_view msg, const Attrs& bound,
                         std::initializer_list<Attr> attrs);

class Logger {
 public:
  Logger() = default;
  // A logger whose records carry `attrs` before their own (e.g. component, op).
  Logger With(std::initializer_list<Attr> attrs) const;

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kError, msg, attrs); }

 private:
  Attrs bound_;
};

// Shorthands on the process-wide logger without bound attributes.
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Logger().Debug(msg, attrs); }
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Logger().Info(msg, attrs); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Logger().Warn(msg, attrs); }
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Logger().Error(msg, attrs); }

// The message of the exception being handled ("unknown exception" for one
// that is not a std::exception). Call only inside a catch block.
std::string CurrentExceptionText();
// The calling thread's stack as text, one frame a line.
std::string StackText();

// Logs an exception that escaped a background loop body, with what is known
// of where it came from and the stack of the recovering thread; the loop
// then goes on.
void LogUnexpected(const Logger& logger, std::string_view where);

}  // namespace orvalis::log
