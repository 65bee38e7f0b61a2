#pragma once
// The connection health checker: a background task that probes every
// enabled connection with automatic checking on (database, shell, web task)
// once its interval has passed, stores the outcome in the connection's row
// (last_status, last_error, last_checked_at), pushes a connection_health
// event to every open page and raises a notification when the stored status
// flips between "ok" and "error".
//
// The stored rows are the checker's whole memory: it keeps nothing between
// sweeps, so a restart carries on where the rows stand.
//
// One loop thread; probes run one at a time on it. sweepOnce and the sweeps
// of one kind are the loop's steps: only the loop thread calls them, or a
// test while no loop runs. The Checker must outlive its loop (the destructor
// stops and joins it).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/connhealth/probes.h"
#include "internal/db/gen.h"
#include "internal/log/log.h"

namespace orvalis::connhealth {

// Creates a notification (TryCreateNotification); it never has an origin and
// its failures are the notifications side's to log.
using NotifyFunc = std::function<void(const std::string& category, const std::string& severity,
                                      const std::string& subject, const base::Json& data)>;
// Sends an event to every open stream (BroadcastEvent).
using BroadcastFunc = std::function<base::Status(std::string_view event, const base::Json& payload)>;

inline constexpr std::string_view kHealthEvent = "connection_health";

struct Options {
  NotifyFunc notify;        // required
  BroadcastFunc broadcast;  // required
  const base::Clock* clock = &base::SystemClock();
  // Null: the process-wide query set db::Q.
  const db::Query* query = nullptr;
  Probes probes;
  std::chrono::nanoseconds tick = std::chrono::seconds(15);
  // The longest real wait before the clock is read again, so that a jump of
  // the wall clock (or a suspended host) is noticed within that time.
  std::chrono::milliseconds max_wait = std::chrono::seconds(1);
};

class Checker {
 public:
  explicit Checker(Options options);
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Starts the loop on its own thread and returns at once; once only.
  void Start(const base::Context& ctx);
  // Waits for the loop thread to end (after its context ended).
  void Join();

  // Runs `sweep` at every tick until `ctx` ends: the first tick one tick
  // after the start, ticks that fall due during a sweep collapse into one.
  void runLoop(const base::Context& ctx, const std::function<void()>& sweep);
  void runLoop(const base::Context& ctx) {
    runLoop(ctx, [this] { sweepOnce(); });
  }
  // Databases, then shells, then web tasks.
  void sweepOnce();
  void sweepDatabases();
  void sweepShells();
  void sweepWebtasks();

 private:
  template <typename Row, typename Traits>
  void sweepKind(const Traits& traits);
  bool WaitUntil(const base::Context& ctx, base::Time wake) const;
  const db::Query& query() const;

  Options options_;
  log::Logger logger_;
  base::CancelFunc stop_;
  std::thread thread_;
};

// Starts the process-wide checker (it lives as long as the process).
void Start(const base::Context& ctx, Options options);

}  // namespace orvalis::connhealth
