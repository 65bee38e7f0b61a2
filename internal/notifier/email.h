#pragma once
// The e-mail sender: one message to all recipients over one SMTP
// connection (smtp, or smtps for "ssl"; "starttls" requires the upgrade),
// written by our own message writer: RFC 5322 headers with RFC 2047 words
// outside ASCII, quoted-printable bodies, multipart/alternative when there
// are both a plain and an HTML body. Keeps nothing between calls; any
// thread, any number of calls at once.

#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/notifier/notifier.h"

namespace orvalis::notifier {

struct EmailSenderOptions {
  // Trusted roots as PEM text; empty: the system's trusted roots.
  std::string ca_pem;
  const base::Clock* clock = &base::SystemClock();
};

class EmailSender {
 public:
  explicit EmailSender(EmailSenderOptions options = {});

  base::Status SendEmail(const EmailConfig& cfg, const std::vector<std::string>& to, const std::string& subject,
                         const std::string& plainBody, const std::string& htmlBody) const;

 private:
  EmailSenderOptions options_;
};

// The message as it goes on the wire (CRLF line ends, not dot-stuffed).
struct BuiltMessage {
  std::string from;             // the envelope sender
  std::vector<std::string> to;  // the envelope recipients
  std::string text;
};
// Fails on an address that does not parse and on a repeated recipient.
base::Result<BuiltMessage> BuildMessage(const EmailConfig& cfg, const std::vector<std::string>& to,
                                        const std::string& subject, const std::string& plainBody,
                                        const std::string& htmlBody, base::Time now);

// The domain the Message-ID names: between the first and second "@" of
// the sender address, else "orvalis".
std::string MessageIDDomain(const std::string& fromEmail);

}  // namespace orvalis::notifier
