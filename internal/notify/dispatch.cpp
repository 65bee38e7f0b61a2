/*
 * Turns a notification into sends in two stages on one worker pool. Submit queues a dispatch;
 * DispatchAlerts then reads the settings, gathers recipients from the system lists and from the
 * job or connection named in the data, and queues up to three further tasks: one e-mail, one SMS
 * batch, one round of webhooks. The recipient steps also write missing names into the
 * notification's data, so they must run before the texts and the payload are built. Queue,
 * counters and stop flag share one mutex, which is released while a task runs. A failed send is
 * logged and does not hold back the other channels.
 */
#include "internal/notify/dispatch.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "internal/base/text.h"
#include "internal/log/log.h"
#include "internal/notifier/email.h"
#include "internal/notify/formats.h"
#include "internal/notify/notifications.h"
#include "internal/ovsettings/ovsettings.h"
#include "internal/secret/secret.h"
#include "webutil/validate.h"

namespace orvalis::notify {

namespace {

log::Logger Log() { return log::Logger().With({{"component", "notify"}}); }

// Null or empty text gives no entries, but empty pieces inside a text are kept: "a,,b" gives three
// entries and "a," gives two. Nothing is trimmed here, so callers trim before they compare.
std::vector<std::string> Split(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text || text->empty()) return out;
  std::size_t pos = 0;
  while (true) {
    auto comma = text->find(',', pos);
    out.push_back(text->substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

void Append(std::vector<std::string>& list, const std::optional<std::string>& text) {
  for (auto& entry : Split(text)) list.push_back(std::move(entry));
}

// An id from the data: integers as they are, floats truncated toward zero;
// anything else, and a float beyond the 64-bit range or NaN, is 0.
std::int64_t IDOf(const base::Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return 0;
  // The unsigned case must come first, because is_number_integer is true for unsigned numbers as
  // well and a value above INT64_MAX would then be read as a signed number.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    // Written as a negation so that NaN, which fails both comparisons, is refused. The upper bound
    // is exclusive because 2^63 itself does not fit, while -2^63 does. Casting a double outside
    // this range would be undefined behaviour.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

bool Empty(const std::optional<std::string>& s) { return !s || s->empty(); }

// Collects raw entries in the order they are added; trimming and removal of repeats wait until the
// lists are complete. Add works for any row with AlertEmails and AlertPhones, so jobs and the
// three connection types share it.
struct Lists {
  std::vector<std::string> emails;
  std::vector<std::string> phones;
  template <typename Row>
  void Add(const Row& row) {
    Append(emails, row.AlertEmails);
    Append(phones, row.AlertPhones);
  }
};

// Step of a job notification: names the job and, when the job asks for
// alerts of this outcome, adds its lists (or its connection's).
void JobRecipients(const db::Query& q, db::models::Notification& n, Lists& lists) {
  auto& data = *n.Data;
  std::int64_t id = IDOf(data, "job_id");
  if (id <= 0) return;
  auto job = q.Job.Where(q.Job.ID.Eq(id)).First();
  if (!job) return;
  // Done before the flags are looked at, so the texts and the webhook payload get the job's name
  // even when the job asks for no alert. A name already in the data wins.
  if (!data.contains("job_name")) data["job_name"] = job->Name;
  // A null flag counts as false, and other severities such as "warning" match neither half, so
  // they add nobody from the job.
  bool wanted = (n.Severity == "success" && job->NotifyOnSuccess.value_or(false)) ||
                (n.Severity == "error" && job->NotifyOnError.value_or(false));
  if (!wanted) return;
  lists.Add(*job);
  // One non-empty list on the job is enough to skip the connection: a job with phones but no
  // e-mails does not borrow the connection's e-mails. The raw text is tested, so a lone space also
  // counts as a list. In the fallback below, the job's flag has already decided, and the
  // connection's NotifyOnFailure is not consulted.
  if (!Empty(job->AlertEmails) || !Empty(job->AlertPhones)) return;
  if (job->TargetKind == "shell") {
    auto id = job->ShellConnectionID.value_or(0);
    if (id <= 0) return;
    if (auto c = q.ShellConnection.Where(q.ShellConnection.ID.Eq(id)).First()) lists.Add(*c);
  } else if (job->TargetKind == "webtask") {
    auto id = job->WebtaskConnectionID.value_or(0);
    if (id <= 0) return;
    if (auto c = q.WebtaskConnection.Where(q.WebtaskConnection.ID.Eq(id)).First()) lists.Add(*c);
  } else if (job->TargetKind == "database") {
    auto id = job->ConnectionID.value_or(0);
    if (id <= 0) return;
    if (auto c = q.DbConnection.Where(q.DbConnection.ID.Eq(id)).First()) lists.Add(*c);
  }
}

template <typename Row>
void ConnectionRow(const base::Result<Row>& row, db::models::Notification& n, Lists& lists) {
  if (!row) return;
  auto& data = *n.Data;
  if (!row->Name.empty() && !data.contains("connection_name")) data["connection_name"] = row->Name;
  if (n.Severity == "error" && row->NotifyOnFailure.value_or(true)) lists.Add(*row);
}

void ConnectionRecipients(const db::Query& q, db::models::Notification& n, Lists& lists) {
  const auto& data = *n.Data;
  std::int64_t id = IDOf(data, "connection_id");
  if (id <= 0) return;
  // The id alone is ambiguous, since three tables have ids of their own; kind picks the table. A
  // missing, non-text or unknown kind adds nobody.
  auto kind = data.find("kind");
  if (kind == data.end() || !kind->is_string()) return;
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "database") {
    ConnectionRow(q.DbConnection.Where(q.DbConnection.ID.Eq(id)).First(), n, lists);
  } else if (k == "shell") {
    ConnectionRow(q.ShellConnection.Where(q.ShellConnection.ID.Eq(id)).First(), n, lists);
  } else if (k == "webtask") {
    ConnectionRow(q.WebtaskConnection.Where(q.WebtaskConnection.ID.Eq(id)).First(), n, lists);
  }
}

// One bad address must not silence the alert: it is left out, and so is a
// second entry naming an address already kept.
std::vector<std::string> MailableAddresses(std::vector<std::string> entries) {
  std::vector<std::string> out, seen;
  for (auto& entry : entries) {
    auto addr = webutil::ParseMailbox(entry);
    if (!addr) {
      Log().Warn("alert address left out: not an e-mail address", {{"address", entry}});
      continue;
    }
    if (std::find(seen.begin(), seen.end(), *addr) != seen.end()) continue;
    seen.push_back(*addr);
    out.push_back(std::move(entry));
  }
  return out;
}

// The comparison is exact after trimming: "job, connection" selects "connection", but "Job" does
// not select "job". An empty event list selects nothing.
bool SelectsCategory(const std::string& events, const std::string& category) {
  for (const auto& entry : Split(events)) {
    if (base::TrimSpace(entry) == category) return true;
  }
  return false;
}

}  // namespace

// The first occurrence fixes an entry's place, so system recipients, which are appended first,
// stay ahead of those from a job or connection. Letter case counts: " a ", "a", "A" gives "a" and
// "A".
std::vector<std::string> cleanAndDedupe(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    std::string t(base::TrimSpace(entry));
    if (t.empty()) continue;
    bool seen = false;
    for (const auto& kept : out) seen = seen || kept == t;
    if (!seen) out.push_back(std::move(t));
  }
  return out;
}

Dispatcher::Dispatcher(DispatchOptions options) : options_(std::move(options)) {
  if (!options_.settings) options_.settings = ovsettings::ReadOvSettings;
  if (!options_.utc_offset) options_.utc_offset = LocalUTCOffset;
  // With no thread at all, queued tasks would never run and Drain would wait forever.
  int n = options_.threads < 1 ? 1 : options_.threads;
  // The threads start last, since their tasks read options_ and the defaults above must be in
  // place by then.
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard lock(tasks_mu_);
    stopping_ = true;
  }
  // Workers leave only once the queue is empty. A dispatch still running at this point may queue
  // sends after the other workers have gone; its own thread picks them up on its next round, so
  // the joins still cover them.
  tasks_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool Dispatcher::Submit(db::models::Notification n) {
  const std::int64_t id = n.ID.value_or(0);
  {
    std::lock_guard lock(tasks_mu_);
    if (waiting_dispatches_ >= kMaxWaitingDispatches) {
      // Logged outside the lock below.
    } else {
      ++waiting_dispatches_;
      // The true flag marks this task as counted in waiting_dispatches_. Sends are queued without
      // it and do not use up the limit.
      tasks_.push_back(Task{[this, n = std::move(n)]() mutable { DispatchAlerts(std::move(n)); }, true});
      tasks_cv_.notify_one();
      return true;
    }
  }
  Log().Error("dispatch alerts", {{"id", id}, {"error", "dispatch queue is full"}});
  return false;
}

// Has no limit and cannot refuse, so a dispatch that was accepted can queue its sends even while
// Submit is turning new ones away.
void Dispatcher::Enqueue(Task task) {
  {
    std::lock_guard lock(tasks_mu_);
    tasks_.push_back(std::move(task));
  }
  tasks_cv_.notify_one();
}

void Dispatcher::Drain() {
  std::unique_lock lock(tasks_mu_);
  // Both conditions are needed: the queue may be empty while a running dispatch is about to add
  // its sends.
  tasks_cv_.wait(lock, [&] { return tasks_.empty() && running_ == 0; });
}

void Dispatcher::Work() {
  while (true) {
    Task task;
    {
      std::unique_lock lock(tasks_mu_);
      tasks_cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      // The stop flag is not tested here: while tasks remain they are run, even during shutdown.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      // Lowered when the dispatch is taken, not when it ends. With 4 threads, 4 dispatches can be
      // running while 10000 more wait.
      if (task.dispatch) --waiting_dispatches_;
      ++running_;
    }
    // An exception leaving a thread's function would end the process. Catching it here also makes
    // sure running_ is lowered again, without which Drain would not return.
    try {
      task.run();
    } catch (...) {
      log::LogUnexpected(Log(), "alert dispatch");
    }
    {
      std::lock_guard lock(tasks_mu_);
      --running_;
    }
    // Drain waits on the same condition variable as the workers, so a finished task wakes them all
    // and lets them recheck their own conditions.
    tasks_cv_.notify_all();
  }
}

void Dispatcher::DispatchAlerts(db::models::Notification n) {
  // One copy serves the whole dispatch, so readiness, recipients and sender configuration come
  // from the same state of the settings.
  const db::models::OvSetting s = options_.settings();
  const bool email_ready = !Empty(s.SMTPHost);
  const bool sms_ready =
      s.SmsProvider.value_or("") == "twilio" && (!Empty(s.TwilioAccountSid) || !Empty(s.TwilioUsername));

  Lists lists;
  if (n.Severity == "error" || n.Severity == "warning") {
    Append(lists.emails, s.SystemAlertEmails);
    Append(lists.phones, s.SystemAlertPhones);
  }
  // The recipient steps dereference Data and look up keys in it, so this check is their
  // precondition.
  if (n.Data && n.Data->is_object()) {
    if (n.Category == "job") JobRecipients(q(), n, lists);
    if (n.Category == "connection") ConnectionRecipients(q(), n, lists);
  }
  auto emails = MailableAddresses(cleanAndDedupe(lists.emails));
  auto phones = cleanAndDedupe(lists.phones);

  if (email_ready && !emails.empty() && options_.send_email) {
    notifier::EmailConfig cfg{s.SMTPHost.value_or(""),     s.SMTPPort.value_or(0),
                              s.SMTPLogin.value_or(""),    s.SMTPPassword.value_or(""),
                              s.SMTPFromName.value_or(""), s.SMTPFromEmail.value_or(""),
                              s.SMTPSecure.value_or("")};
    auto subject = formatAlertSubject(n);
    auto plain = formatAlertBody(n);
    const base::Time now = options_.clock->Now();
    auto html = generateEmailHTML(n, now, options_.utc_offset(now));
    // The task owns copies of what it needs, because it usually runs after this function has
    // returned. The texts are built beforehand on the dispatching thread.
    Enqueue(Task{[send = options_.send_email, cfg = std::move(cfg), to = std::move(emails),
                  subject = std::move(subject), plain = std::move(plain), html = std::move(html)] {
      if (auto sent = send(cfg, to, subject, plain, html); !sent) {
        Log().Error("dispatch email alerts", {{"error", sent.error()}});
      }
    }});
  }
  if (sms_ready && !phones.empty() && options_.send_sms) {
    // Account and secret fall back separately, so an account SID can be paired with the Twilio
    // password when no API secret is set.
    notifier::SMSConfig cfg{Empty(s.TwilioAccountSid) ? s.TwilioUsername.value_or("") : *s.TwilioAccountSid,
                            Empty(s.TwilioAPISecret) ? s.TwilioPassword.value_or("") : *s.TwilioAPISecret,
                            s.SmsFromNumber.value_or("")};
    Enqueue(Task{[send = options_.send_sms, cfg = std::move(cfg), to = std::move(phones), text = formatAlertSMS(n)] {
      if (auto sent = send(cfg, to, text); !sent) Log().Error("dispatch sms alerts", {{"error", sent.error()}});
    }});
  }
  if (options_.send_webhook) {
    // Moves the notification away, so this must stay the last step that uses n; the e-mail and SMS
    // texts above are already formed.
    Enqueue(Task{[this, n = std::move(n)] { PostWebhooks(n); }});
  }
}

void Dispatcher::PostWebhooks(const db::models::Notification& n) const {
  const auto& w = q().Webhook;
  auto hooks = w.Where(w.Enabled.Is(true)).Order(w.ID.Asc()).Find();
  if (!hooks) {
    Log().Error("fetch webhooks for dispatch", {{"error", hooks.error()}});
    return;
  }
  const auto payload = NotificationJSON(n);
  for (const auto& hook : *hooks) {
    if (!SelectsCategory(hook.Events, n.Category)) continue;
    // A secret we cannot read must not turn into an unsigned post.
    auto secret = secret::Decrypt(hook.Secret.value_or(""));
    if (!secret) {
      Log().Error("dispatch webhook alert", {{"webhook", hook.Name}, {"error", secret.error()}});
      continue;
    }
    // Posts go out one after another on this thread, in id order. A failure is logged with the
    // webhook's name and the loop goes on to the next.
    if (auto sent = options_.send_webhook(notifier::WebhookConfig{hook.URL, *secret}, n.Category, payload); !sent) {
      Log().Error("dispatch webhook alert", {{"webhook", hook.Name}, {"error", sent.error()}});
    }
  }
}

DispatchOptions ServerDispatchOptions() {
  auto client = notifier::NewSenderClient();
  // std::function copies its closure, so the senders are held by shared_ptr: copies taken into
  // queued tasks use the same sender and keep it alive.
  auto mail = std::make_shared<notifier::EmailSender>();
  auto sms = std::make_shared<notifier::SMSSender>(client);
  auto hooks = std::make_shared<notifier::WebhookSender>(client);
  DispatchOptions o;
  o.send_email = [mail](const notifier::EmailConfig& cfg, const std::vector<std::string>& to,
                        const std::string& subject, const std::string& plain, const std::string& html) {
    return mail->SendEmail(cfg, to, subject, plain, html);
  };
  o.send_sms = [sms](const notifier::SMSConfig& cfg, const std::vector<std::string>& to, const std::string& text) {
    return sms->SendSMS(cfg, to, text);
  };
  o.send_webhook = [hooks](const notifier::WebhookConfig& cfg, const std::string& event,
                           const base::OrderedJson& payload) { return hooks->SendWebhook(cfg, event, payload); };
  return o;
}

void StartAlertDispatch() {
  static Dispatcher* dispatcher = new Dispatcher(ServerDispatchOptions());
  // The result of Submit can be ignored here, since a refused dispatch has already been logged
  // there. The static pointer needs no capture.
  SetDispatch([](db::models::Notification n) { dispatcher->Submit(std::move(n)); });
}

}  // namespace orvalis::notify
