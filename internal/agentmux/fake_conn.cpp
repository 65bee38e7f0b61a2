/*
 * Plays an agent in memory: Request records the message, asks the responder for a reply and,
 * without one, blocks until the context or the connection ends. One mutex guards the responder,
 * the record and the closed flag.
 */
#include "internal/agentmux/fake_conn.h"

namespace orvalis::agentmux {

FakeConn::FakeConn(std::string id) : id_(std::move(id)) {}

void FakeConn::SetResponder(Responder responder) {
  std::lock_guard lock(lock_);
  responder_ = std::move(responder);
}

std::vector<SentMessage> FakeConn::Sent() const {
  std::lock_guard lock(lock_);
  return sent_;
}

std::vector<std::string> FakeConn::SentTypes() const {
  std::lock_guard lock(lock_);
  std::vector<std::string> types;
  for (const auto& m : sent_) types.push_back(m.type);
  return types;
}

bool FakeConn::closed() const {
  std::lock_guard lock(lock_);
  return closed_;
}

base::Result<Reply> FakeConn::Request(const base::Context& ctx, std::string_view type,
                                      const base::OrderedJson& payload) {
  SentMessage msg{std::string(type), NewUUID(), payload};
  Responder responder;
  {
    std::lock_guard lock(lock_);
    // Both checks come before the message is recorded, so a refused request leaves no trace in
    // Sent().
    if (closed_) return base::Fail(std::string(kConnectionClosed));
    if (auto err = ctx.Err()) return base::Fail(*err);
    sent_.push_back(msg);
    // A copy lets the responder run without lock_, so it may call Sent() or Close() on this
    // connection.
    responder = responder_;
  }
  std::optional<Reply> reply;
  if (responder) reply = responder(msg);
  if (reply) return *reply;

  std::unique_lock lock(lock_);
  changed_.wait(lock, ctx.Token(), [&] { return closed_; });
  // Closing wins over an ended context, and then no sql.cancel is recorded.
  if (closed_) return base::Fail(std::string(kConnectionClosed));
  sent_.push_back(SentMessage{"sql.cancel", msg.id, nullptr});
  return base::Fail(*ctx.Err());
}

void FakeConn::Close() {
  {
    std::lock_guard lock(lock_);
    closed_ = true;
  }
  changed_.notify_all();
}

}  // namespace orvalis::agentmux
