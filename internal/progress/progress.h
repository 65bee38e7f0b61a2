#pragma once
// The progress store: the one place a run's life is reported. Each report
// appends an event to the run's bounded in-memory buffer and updates its
// snapshot, hands the report to the run recorder (which writes the store),
// and broadcasts a live event through the broadcaster hook. Buffers expire
// 30 minutes after their run finished.
//
// Reports may come from any thread; the map lock is never held while a
// buffer's lock is taken, and no lock is held while the recorder or the
// broadcaster runs.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/json.h"

namespace orvalis::progress {

using EventType = std::string;
inline const EventType kRunQueued = "RunQueued";
inline const EventType kRunStarted = "RunStarted";
inline const EventType kStepStarted = "StepStarted";
inline const EventType kStepFinished = "StepFinished";
inline const EventType kRunFinished = "RunFinished";

struct Event {
  base::Time Ts;
  EventType Type;
  std::optional<int> StepIndex;
  std::optional<std::string> StepName;
  std::optional<std::string> Status;
  std::optional<std::string> Message;
  std::optional<base::Json> Fields;  // an object
};

struct Snapshot {
  std::string RunID;
  std::int64_t JobID = 0;
  std::string Status;
  std::optional<int> CurrentStep;
  std::optional<std::string> CurrentStepName;
  std::optional<base::Time> StartedAt;
  base::Time UpdatedAt{};
  std::optional<std::string> Message;
};

// JSON forms with the keys of the run endpoints; absent values are left out.
base::OrderedJson ToJson(const Event& e);
base::OrderedJson ToJson(const Snapshot& s);

// Writes the reports into the store (the run recorder).
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void RLOnRunQueued(std::int64_t jobID, const std::string& runID, std::int64_t triggeredBy,
                             const std::string& triggerSource) = 0;
  virtual void RLOnRunStarted(std::int64_t jobID, const std::string& runID) = 0;
  virtual void RLOnStepStarted(std::int64_t jobID, const std::string& runID, int stepIndex,
                               const std::string& stepName) = 0;
  virtual void RLOnStepFinished(std::int64_t jobID, const std::string& runID, int stepIndex,
                                const std::string& stepName, const std::string& status, const std::string& message,
                                const std::optional<base::Json>& fields) = 0;
  virtual void RLOnRunFinished(std::int64_t jobID, const std::string& runID, const std::string& status,
                               const std::string& message) = 0;
};

// Sends a live event (name and payload object) to every open event stream.
using Broadcaster = std::function<void(const std::string& event, const base::Json& payload)>;

struct RunProgress {
  Snapshot snapshot;
  std::vector<Event> events;  // oldest first
  bool found = false;
};

class Store {
 public:
  static constexpr auto kRetention = std::chrono::minutes(30);

  explicit Store(base::Clock& clock = base::SystemClock());
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void SetRecorder(Recorder* recorder);
  void SetBroadcaster(Broadcaster broadcaster);
  // Buffer size of runs that start afterwards; below 1 keeps the current one.
  void SetDefaultCap(int cap);
  int DefaultCap() const;

  void OnRunQueued(std::int64_t jobID, const std::string& runID, std::int64_t triggeredBy);
  void OnRunStarted(std::int64_t jobID, const std::string& runID);
  void OnStepStarted(std::int64_t jobID, const std::string& runID, int stepIndex, const std::string& stepName);
  void OnStepFinished(std::int64_t jobID, const std::string& runID, int stepIndex, const std::string& stepName,
                      const std::string& status, const std::string& message, const std::optional<base::Json>& fields);
  void OnRunFinished(std::int64_t jobID, const std::string& runID, const std::string& status,
                     const std::string& message);

  RunProgress GetRunProgress(const std::string& runID) const;

  // Drops the buffers whose retention ended by `now`; the store's own
  // expiry thread calls it, tests may call it with a fake clock.
  void ExpireDue(base::Time now);

 private:
  struct runProgressBuf {
    std::mutex mu;
    std::size_t cap = 0;
    std::vector<Event> events;
    Snapshot snapshot;
  };

  std::shared_ptr<runProgressBuf> getOrCreateRunProgress(const std::string& runID, std::int64_t jobID);
  static void addEventLocked(runProgressBuf& buf, Event event, std::size_t default_cap);
  void broadcast(const std::string& eventName, const base::Json& payload);
  bool HasBroadcaster();
  void ExpiryLoop();

  base::Clock& clock_;
  mutable std::mutex progressMu;
  std::map<std::string, std::shared_ptr<runProgressBuf>> progressByRun;
  std::atomic<int> defaultProgressCap{200};

  std::mutex hooks_mu_;
  Recorder* recorder_ = nullptr;
  Broadcaster eventBroadcaster;

  // One thread expires every finished run's buffer at its time, instead of
  // one sleeping thread per run.
  std::mutex expiry_mu_;
  std::condition_variable expiry_cv_;
  std::multimap<base::Time, std::string> expiries_;
  bool stopping_ = false;
  std::thread expiry_thread_;
};

// The process-wide progress store.
Store& Default();

}  // namespace orvalis::progress
