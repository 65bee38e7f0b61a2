/*
 * Probes stored connections when they are due, records the outcome in their rows and reports it. A
 * background loop calls a sweep once per tick; sweepOnce goes through the three kinds in turn, and
 * sweepKind does the shared work with a traits struct that supplies the table, the probe and the
 * texts. For a due row the order is fixed: probe, update the row, notify if the status moved
 * between ok and error, broadcast. The previous status comes from the row itself, so a change
 * across a restart is noticed too.
 */
#include "internal/connhealth/checker.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/base/time_text.h"

namespace orvalis::connhealth {

namespace {

using std::chrono::seconds;

constexpr std::size_t kStoredErrorBytes = 600;
// For rows without a stored interval; a stored zero or negative value gets the shorter one below.
constexpr seconds kMissingInterval{3600};
constexpr seconds kNonPositiveInterval{300};
// Longer intervals are taken as a year, so the due sum cannot overflow.
constexpr seconds kLongestInterval{366LL * 24 * 3600};
constexpr std::string_view kCheckedText = "last_checked_text";

// The first `limit` bytes, cut back to the start of a UTF-8 character.
std::string CutUTF8(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[n] is the first byte dropped. While it is a continuation byte the cut lies inside a
  // character, so n steps back: "a" followed by C3 A9 with a limit of 2 keeps only "a".
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// The result is positive for any input: absent gives 3600 s, -5 gives 300 s, and values from 366
// days up are capped there.
seconds IntervalOf(std::optional<std::int64_t> stored) {
  if (!stored) return kMissingInterval;
  if (*stored <= 0) return kNonPositiveInterval;
  if (*stored >= kLongestInterval.count()) return kLongestInterval;
  return seconds(*stored);
}

// An absent status folds to an empty text, which sweepKind takes as no previous state.
std::string Folded(const std::optional<std::string>& status) {
  return base::ToLower(base::TrimSpace(status.value_or("")));
}

base::Json TextOrNull(const std::optional<std::string>& v) { return v ? base::Json(*v) : base::Json(nullptr); }

// What differs between the three kinds.
struct DatabaseKind {
  // The kind structs share these static names, and sweepKind picks them up at compile time, so a
  // further kind needs the whole set. The braces in the two subjects take the row's name.
  static constexpr std::string_view kind = "database";
  static constexpr std::string_view unhealthy = "Database connection '{}' became unhealthy";
  static constexpr std::string_view recovered = "Database connection '{}' recovered";
  static constexpr std::string_view own_key = "driver";
  static const auto& Table(const db::Query& q) { return q.DbConnection; }
  static base::Json OwnValue(const db::models::DbConnection& c) { return c.Driver; }
  // The unnamed Probes parameter is unused here; it keeps one call shape for the three kinds.
  static ProbeResult Probe(const base::Context& ctx, const Probes&, const db::models::DbConnection& c) {
    return probeDatabaseOnce(ctx, c);
  }
};

struct ShellKind {
  static constexpr std::string_view kind = "shell";
  static constexpr std::string_view unhealthy = "Shell connection '{}' became unhealthy";
  static constexpr std::string_view recovered = "Shell connection '{}' recovered";
  static constexpr std::string_view own_key = "mode";
  static const auto& Table(const db::Query& q) { return q.ShellConnection; }
  static base::Json OwnValue(const db::models::ShellConnection& c) { return c.Mode; }
  static ProbeResult Probe(const base::Context& ctx, const Probes&, const db::models::ShellConnection& c) {
    return probeShellOnce(ctx, c);
  }
};

struct WebtaskKind {
  static constexpr std::string_view kind = "webtask";
  static constexpr std::string_view unhealthy = "Web Task connection '{}' became unhealthy";
  static constexpr std::string_view recovered = "Web Task connection '{}' recovered";
  static constexpr std::string_view own_key = "base_url";
  static const auto& Table(const db::Query& q) { return q.WebtaskConnection; }
  static base::Json OwnValue(const db::models::WebtaskConnection& c) { return TextOrNull(c.BaseURL); }
  static ProbeResult Probe(const base::Context& ctx, const Probes& p, const db::models::WebtaskConnection& c) {
    return probeWebtaskOnce(ctx, p, c);
  }
};

template <typename Row>
struct Candidate {
  Row row;
  // Absent when never checked or when the stored time cannot be read.
  std::optional<base::Time> checked;
};

// The selected rows, their check time read leniently: a time that cannot be
// read counts as never checked instead of making the whole table unreadable.
template <typename Row, typename Table>
base::Result<std::vector<Candidate<Row>>> ReadCandidates(const Table& t) {
  // last_checked_at is left out of the plain columns and added below as an expression under its
  // own alias, so its text can be parsed here.
  std::vector<db::Field> fields;
  for (const auto& col : db::models::RowMeta<Row>::columns) {
    if (col.name != "last_checked_at") fields.emplace_back(t.qualifier(), col.name);
  }
  fields.push_back(db::Field::Expr(db::QuoteIdent(t.qualifier()) + ".\"last_checked_at\" AS \"" +
                                   std::string(kCheckedText) + "\""));
  std::vector<Candidate<Row>> out;
  auto scanned = t.Where(t.AutoCheckEnabled.Neq(0), t.Enabled.Is(true))
                     .Select(std::move(fields))
                     .ScanRows([&](const db::ResultRow& r) -> base::Status {
                       Candidate<Row> c;
                       // A row that cannot be decoded cannot be probed either.
                       if (!r.Into(c.row)) return base::Ok();
                       // Null or blank text leaves `checked` absent, as does text that
                       // ParseStoredTime refuses.
                       if (auto text = r.Get(kCheckedText).AsText(); text && !base::TrimSpace(*text).empty()) {
                         c.checked = base::ParseStoredTime(*text);
                       }
                       out.push_back(std::move(c));
                       return base::Ok();
                     });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

}  // namespace

// The clock, notify and broadcast options are used without a null check, so the caller has to set
// them; query may stay null.
Checker::Checker(Options options)
    : options_(std::move(options)), logger_(log::Logger().With({{"component", "connhealth"}})) {}

// The cancel must come before the join, which would otherwise wait for a loop that nothing has
// told to end. A sweep in progress still finishes first.
Checker::~Checker() {
  stop_();
  Join();
}

// Call once: assigning to thread_ while an earlier thread is joinable ends the process. The thread
// captures `this`, so the Checker must outlive the loop.
void Checker::Start(const base::Context& ctx) {
  auto child = base::WithCancel(ctx);
  stop_ = child.cancel;
  thread_ = std::thread([this, loop_ctx = child.ctx] { runLoop(loop_ctx); });
}

// Does not cancel anything, so it blocks until the loop's context ends. Without a running thread
// it returns at once.
void Checker::Join() {
  if (thread_.joinable()) thread_.join();
}

// A null option selects the global db::Q.
const db::Query& Checker::query() const { return options_.query != nullptr ? *options_.query : db::Q; }

void Checker::runLoop(const base::Context& ctx, const std::function<void()>& sweep) {
  // Must be above zero, because the catch-up below divides by it.
  const base::Duration tick = options_.tick;
  base::Time next = options_.clock->Now() + tick;
  for (;;) {
    if (!WaitUntil(ctx, next)) {
      logger_.Info("connection health worker stopped");
      return;
    }
    // Advancing before the sweep keeps its duration from shifting the schedule. With a tick of 60
    // s, a sweep due at 60 that ends at 200 finds next at 120 and moves it to 180: one late sweep
    // runs at once, and the following one is due at 240.
    next += tick;
    try {
      // An exception that left the thread function would end the process, so it is logged and the
      // loop goes on.
      sweep();
    } catch (...) {
      log::LogUnexpected(logger_, "connection health sweep");
    }
    base::Time now = options_.clock->Now();
    // Ticks that fell due during the sweep are one pending tick, due now.
    if (next <= now) next += ((now - next) / tick) * tick;
    // A wall clock set back must not hold the next sweep off for that long.
    if (next - now > tick) next = now + tick;
  }
}

// Returns true once `wake` is reached and false when the context ends. Sleeping in steps of at
// most max_wait and reading the clock after each one lets a changed wall clock take effect within
// a step.
bool Checker::WaitUntil(const base::Context& ctx, base::Time wake) const {
  for (;;) {
    if (ctx.Done()) return false;
    base::Duration left = wake - options_.clock->Now();
    if (left <= base::Duration::zero()) return true;
    auto step = std::min<base::Duration>(left, options_.max_wait);
    if (!base::SleepFor(ctx, std::chrono::duration_cast<base::Context::Clock::duration>(step))) return false;
  }
}

// The kinds run one after another on the calling thread. A table that cannot be read skips only
// its own kind, while an exception that escapes one kind ends the whole sweep.
void Checker::sweepOnce() {
  sweepDatabases();
  sweepShells();
  sweepWebtasks();
}

void Checker::sweepDatabases() { sweepKind<db::models::DbConnection>(DatabaseKind{}); }
void Checker::sweepShells() { sweepKind<db::models::ShellConnection>(ShellKind{}); }
void Checker::sweepWebtasks() { sweepKind<db::models::WebtaskConnection>(WebtaskKind{}); }

template <typename Row, typename Traits>
void Checker::sweepKind(const Traits& traits) {
  const auto& t = Traits::Table(query());
  // The rows are collected before the first probe, so the updates below begin after the scan has
  // ended.
  auto rows = ReadCandidates<Row>(t);
  if (!rows) return;  // this kind waits for the next tick
  // Read once per kind, so the rows probed in this pass get the same check time however long the
  // probes take.
  const base::Time now = options_.clock->Now();
  for (const auto& [row, checked] : *rows) {
    const seconds interval = IntervalOf(row.AutoCheckIntervalSeconds);
    // With 300 s, a row checked at 12:00 is skipped at 12:04 and due at 12:05. A row without a
    // readable check time is due in each sweep.
    if (checked && *checked + interval > now) continue;

    ProbeResult probe;
    try {
      // The background context is separate from the loop's, so stopping the Checker does not
      // interrupt a probe that has begun.
      probe = Traits::Probe(base::Context::Background(), options_.probes, row);
    } catch (...) {
      // A throwing probe counts as an unhealthy result and takes the same path as a reported
      // error.
      probe = {"error", log::CurrentExceptionText()};
    }
    const std::string previous = Folded(row.LastStatus);
    const bool ok = probe.status == "ok";
    std::optional<std::string> stored_error;
    // The row and the broadcast carry this cut text, the notification the whole message. An ok
    // result stores null and so clears an older error.
    if (!ok) stored_error = CutUTF8(probe.message, kStoredErrorBytes);

    const std::int64_t id = row.ID.value_or(0);
    auto updated = t.Where(t.ID.Eq(id)).UpdateSimple({
        t.LastStatus.Value(probe.status),
        stored_error ? t.LastError.Value(*stored_error) : t.LastError.Null(),
        t.LastCheckedAt.Value(now),
    });
    // Nothing is announced for a result that was not stored. The check time was not advanced by
    // this pass either, so the row stays due and the change can be reported later.
    if (!updated) {
      logger_.Warn("update last status", {{"id", id}, {"error", updated.error()}});
      continue;
    }

    const std::string current = Folded(probe.status);
    // A first check has no previous status and notifies nobody. Changes other than ok to error and
    // error to ok leave severity empty and show up in the broadcast alone.
    if (!previous.empty() && previous != current) {
      std::string severity;
      std::string subject;
      if (previous == "ok" && current == "error") {
        severity = "error";
        subject = fmt::format(fmt::runtime(Traits::unhealthy), row.Name);
      } else if (previous == "error" && current == "ok") {
        severity = "success";
        subject = fmt::format(fmt::runtime(Traits::recovered), row.Name);
      }
      if (!severity.empty()) {
        base::Json data = {{"connection_id", id},
                           {"connection_name", row.Name},
                           {"kind", std::string(Traits::kind)},
                           {std::string(Traits::own_key), Traits::OwnValue(row)},
                           {"agent_uuid", TextOrNull(row.AgentUUID)},
                           {"message", probe.message}};
        options_.notify("connection", severity, subject, data);
      }
    }

    // Sent for each stored check, whether or not the status changed; the result of the broadcast
    // is ignored.
    base::Json payload = {{"id", id},
                          {"kind", std::string(Traits::kind)},
                          {"lastStatus", probe.status},
                          {"lastError", TextOrNull(stored_error)},
                          {"lastCheckedAt", base::FormatRFC3339(now)}};
    (void)options_.broadcast(kHealthEvent, payload);
  }
  (void)traits;
}

void Start(const base::Context& ctx, Options options) {
  // Lives as long as the process: the loop is never joined.
  auto* checker = new Checker(std::move(options));
  checker->Start(ctx);
}

}  // namespace orvalis::connhealth
