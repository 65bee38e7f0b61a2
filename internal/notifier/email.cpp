/*
 * Builds a MIME message and delivers it through libcurl's SMTP client. SendEmail checks the host,
 * builds the URL and the message, then runs one attempt, or a second with another login mechanism.
 * A message that could not be built still leads to a connection, so a server that cannot be
 * reached is reported ahead of a bad address. Callbacks record how far the transfer got, and that
 * picks the error's prefix.
 */
#include "internal/notifier/email.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>

#include "internal/base/base64.h"
#include "internal/log/log.h"
#include "webutil/validate.h"

namespace orvalis::notifier {

namespace {

using namespace std::chrono_literals;

constexpr long kConnectTimeoutMs = 10'000;
// Bounds the wait for a single server reply, not the whole transfer.
constexpr long kResponseTimeoutS = 10;
constexpr std::size_t kQPLineMax = 76;

log::Logger Log() { return log::Logger().With({{"component", "notifier"}}); }

// CR, LF and the other control bytes would end a header or start a new
// one: they become blanks.
std::string HeaderSafe(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xf0 && lead < 0xf8) return 4;
  if (lead >= 0xe0) return lead < 0xf0 ? 3 : 1;
  if (lead >= 0xc0) return 2;
  return 1;
}

// RFC 2047 B words of at most 75 bytes, never splitting a character,
// joined by folding white space.
std::string EncodedWords(std::string_view s) {
  constexpr std::size_t kMaxRaw = 45;  // 60 base64 bytes + 12 of "=?UTF-8?B?" and "?="
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t end = pos;
    while (end < s.size()) {
      std::size_t len = SequenceLength(static_cast<unsigned char>(s[end]));
      // A character that does not fit whole starts the next word: after 44 bytes, one of 3 bytes
      // would make 47, over the limit of 45.
      if (end + len - pos > kMaxRaw) break;
      end += len;
    }
    if (end == pos) end = std::min(s.size(), pos + kMaxRaw);
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base::Base64Encode(s.substr(pos, end - pos)) + "?=";
    // A sequence cut short at the end of the text can put `end` past s.size(); substr clamps the
    // piece and the loop then stops.
    pos = end;
  }
  return out;
}

std::string HeaderText(std::string_view s) {
  // Control bytes go first, so neither the plain nor the encoded form can carry a line break from
  // the input.
  std::string safe = HeaderSafe(s);
  return IsASCII(safe) ? safe : EncodedWords(safe);
}

// A display name as a phrase: atoms as they are, other ASCII quoted,
// anything else in encoded words.
std::string DisplayName(std::string_view name) {
  std::string safe = HeaderSafe(name);
  if (!IsASCII(safe)) return EncodedWords(safe);
  bool plain = true;
  for (unsigned char c : safe) {
    // The dot is not in the set, so a name like "J. Doe" gets quoted. HeaderSafe has already
    // replaced NUL bytes, which strchr would otherwise match as the terminator.
    if (!(std::isalnum(c) != 0 || c == ' ' || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr)) plain = false;
  }
  if (plain) return safe;
  std::string out = "\"";
  for (char c : safe) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Encodes a body for any mix of line ends: LF and CRLF both become CRLF, while a CR on its own is
// written as =0D. `line` counts the characters on the current output line.
std::string QuotedPrintable(std::string_view text) {
  std::string out;
  std::size_t line = 0;
  auto put = [&](std::string_view piece) {
    // Keeps one column free for the soft break's "=": 75 characters plus that sign make 76. Pieces
    // arrive whole, so an =XX escape is never split.
    if (line + piece.size() > kQPLineMax - 1) {
      out += "=\r\n";
      line = 0;
    }
    out += piece;
    line += piece.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "\r\n";
      line = 0;
      continue;
    }
    // A blank or tab at the end of a line may be stripped in transit, so there it is written as
    // =20 or =09.
    bool at_line_end = i + 1 == text.size() || text[i + 1] == '\n' || text[i + 1] == '\r';
    if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_line_end)) {
      char one[2] = {static_cast<char>(c), 0};
      put(one);
    } else {
      put(fmt::format("={:02X}", c));
    }
  }
  return out;
}

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    // Uniqueness, not secrecy, is what these need.
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    // Spreads the clock's 64 bits over the bytes, lowest first, and repeats them after 8.
    for (std::size_t i = 0; i < bytes; ++i) buf[i] = static_cast<unsigned char>(t >> ((i % 8) * 8));
  }
  std::string out;
  for (auto b : buf) out += fmt::format("{:02x}", b);
  return out;
}

// Takes 32 hex digits and overwrites two: digit 12 holds the version, and digit 16 keeps its low
// two bits under the variant. An 'e' there is 14, 14 & 3 is 2, and the result is 'a'.
std::string UUIDv4() {
  std::string h = RandomHex(16);
  h[12] = '4';
  h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string RFC5322Date(base::Time now) {
  // floor rounds towards the past, so times before 1970 get the right second too.
  std::time_t secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// An address for the envelope and the headers: a local part that is no
// dot-atom goes back into quotes.
std::string AddrSpec(const std::string& addr) {
  // The last "@" splits the address, since a quoted local part may contain one itself. Bytes from
  // 0x80 up count as atom characters, so UTF-8 local parts stay unquoted.
  auto at = addr.rfind('@');
  std::string local = addr.substr(0, at);
  bool atom = !local.empty() && local.front() != '.' && local.back() != '.' && local.find("..") == std::string::npos;
  for (unsigned char c : local) {
    if (!(c >= 0x80 || std::isalnum(c) != 0 || c == '.' || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr)) {
      atom = false;
    }
  }
  if (atom) return addr;
  std::string out = "\"";
  for (char c : local) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"" + addr.substr(at);
}

// The empty line after the two headers ends them. The same text serves as a part of a multipart
// body or as the tail of the message's own headers.
std::string Part(const std::string& type, const std::string& body) {
  return "Content-Type: " + type + "; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
         QuotedPrintable(body);
}

}  // namespace

std::string MessageIDDomain(const std::string& fromEmail) {
  auto first = fromEmail.find('@');
  if (first == std::string::npos) return "orvalis";
  auto second = fromEmail.find('@', first + 1);
  // With "@" at positions 1 and 3 the length is 3 - 1 - 1 = 1. An address ending in its only "@"
  // gives an empty domain, not the fallback.
  return fromEmail.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// Addresses are parsed before any text is written, so a failure returns no partial message. `now`
// supplies only the Date header; the Message-ID and the boundary are random, so two calls with
// equal input differ.
base::Result<BuiltMessage> BuildMessage(const EmailConfig& cfg, const std::vector<std::string>& to,
                                        const std::string& subject, const std::string& plainBody,
                                        const std::string& htmlBody, base::Time now) {
  BuiltMessage m;
  auto from = webutil::ParseMailbox(HeaderSafe(cfg.FromEmail));
  if (!from) return base::Fail(base::Errorf("mail: invalid sender address {}", HeaderSafe(cfg.FromEmail)));
  m.from = AddrSpec(*from);
  for (const auto& entry : to) {
    auto addr = webutil::ParseMailbox(HeaderSafe(entry));
    if (!addr) return base::Fail(base::Errorf("mail: invalid recipient address {}", HeaderSafe(entry)));
    for (const auto& kept : m.to) {
      if (kept == *addr) return base::Fail(base::Errorf("mail: recipient {} given twice", *addr));
    }
    m.to.push_back(AddrSpec(*addr));
  }
  std::string text;
  text += "Date: " + RFC5322Date(now) + "\r\n";
  text += "MIME-Version: 1.0\r\n";
  text += "From: " + (cfg.FromName.empty() ? m.from : DisplayName(cfg.FromName) + " <" + m.from + ">") + "\r\n";
  std::string to_header;
  // Each recipient after the first goes on a folded line, which keeps a long list from making one
  // overlong header line.
  for (const auto& addr : m.to) to_header += (to_header.empty() ? "" : ",\r\n ") + addr;
  text += "To: " + to_header + "\r\n";
  text += "Subject: " + HeaderText(subject) + "\r\n";
  text += "Message-ID: <" + UUIDv4() + "@" + HeaderSafe(MessageIDDomain(cfg.FromEmail)) + ">\r\n";
  // Takes this branch also when both bodies are empty, which yields an empty text/plain message.
  if (!plainBody.empty() || htmlBody.empty()) {
    if (!htmlBody.empty()) {
      std::string boundary = "orvalis-" + RandomHex(12);
      text += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
      // Plain text comes first because readers of multipart/alternative prefer the last part they
      // can show.
      text += "--" + boundary + "\r\n" + Part("text/plain", plainBody) + "\r\n";
      text += "--" + boundary + "\r\n" + Part("text/html", htmlBody) + "\r\n";
      text += "--" + boundary + "--\r\n";
    } else {
      text += Part("text/plain", plainBody) + "\r\n";
    }
  } else {
    text += Part("text/html", htmlBody) + "\r\n";
  }
  m.text = std::move(text);
  return m;
}

namespace {

// The unread rest of a message during upload. It only views the text, so the BuiltMessage must
// outlive the transfer.
struct Upload {
  std::string_view data;
  std::size_t pos = 0;
};

std::size_t ReadBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  // Never more than libcurl's buffer holds. Once everything is read this gives 0, which tells
  // libcurl that the body has ended.
  std::size_t n = std::min(size * count, u->data.size() - u->pos);
  std::memcpy(buffer, u->data.data() + u->pos, n);
  u->pos += n;
  return n;
}

// Whether the transfer got past the connection, TLS, greeting and
// authentication: libcurl calls this just before MAIL FROM.
int PreRequest(void* user, char*, char*, int, int) {
  *static_cast<bool*>(user) = true;
  return CURL_PREREQFUNC_OK;
}

// Filled by the Debug callback during a transfer and copied into the Attempt afterwards.
struct Exchange {
  bool auth_sent = false;
};

// Notes whether an AUTH command went out (never the command's text).
int Debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type == CURLINFO_HEADER_OUT && size >= 5 && std::strncmp(data, "AUTH ", 5) == 0) {
    static_cast<Exchange*>(user)->auth_sent = true;
  }
  return 0;
}

// One deleter with an overload for each libcurl handle type, so the unique_ptrs below can share
// it.
struct CurlDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Attempt {
  CURLcode rc = CURLE_OK;
  std::string error;
  bool requested = false;  // past authentication
  bool auth_sent = false;
};

}  // namespace

EmailSender::EmailSender(EmailSenderOptions options) : options_(std::move(options)) {
  // A static local is initialised once even when several threads construct senders at the same
  // time.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
}

base::Status EmailSender::SendEmail(const EmailConfig& cfg, const std::vector<std::string>& to,
                                    const std::string& subject, const std::string& plainBody,
                                    const std::string& htmlBody) const {
  if (cfg.Host.empty()) return base::Fail("SMTP host not provided");
  // Both compare exactly; any other text, "SSL" in capitals included, means an unencrypted
  // connection.
  const bool implicit_tls = cfg.Secure == "ssl";
  const bool starttls = cfg.Secure == "starttls";

  std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
  // Without a positive port none is set, and libcurl uses the scheme's default: 25 for smtp, 465
  // for smtps.
  const std::string port = cfg.Port > 0 ? std::to_string(cfg.Port) : "";
  if (curl_url_set(url.get(), CURLUPART_SCHEME, implicit_tls ? "smtps" : "smtp", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, cfg.Host.c_str(), 0) != CURLUE_OK ||
      (!port.empty() && curl_url_set(url.get(), CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK) ||
      curl_url_set(url.get(), CURLUPART_PATH, "/localhost", 0) != CURLUE_OK) {
    return base::Fail(base::Wrap(base::Errorf("invalid SMTP host or port {}:{}", cfg.Host, cfg.Port),
                                 "connect to smtp server"));
  }
  if (!cfg.Login.empty() && !implicit_tls && !starttls) {
    Log().Warn("SMTP login sent without encryption", {{"host", cfg.Host}});
  }

  // A failure is held back here and reported only after the connection has been tried.
  auto message = BuildMessage(cfg, to, subject, plainBody, htmlBody, options_.clock->Now());

  // Runs one complete connection on a new handle, so nothing carries over from an earlier attempt.
  // A null `m` means there is no message to send.
  auto attempt = [&](const char* mechanisms, const BuiltMessage* m) {
    Attempt a;
    std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
    CURL* e = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Exchange exchange;
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_CURLU, url.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Keeps libcurl from using signals for timeouts, which would disturb a program with threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, kResponseTimeoutS);
    // CURLUSESSL_ALL fails the transfer when the server will not upgrade, instead of going on in
    // clear text. For "ssl" the smtps scheme already brings TLS.
    curl_easy_setopt(e, CURLOPT_USE_SSL, starttls ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_NONE));
    if (!options_.ca_pem.empty()) {
      curl_blob blob{const_cast<char*>(options_.ca_pem.data()), options_.ca_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!cfg.Login.empty()) {
      curl_easy_setopt(e, CURLOPT_USERNAME, cfg.Login.c_str());
      curl_easy_setopt(e, CURLOPT_PASSWORD, cfg.Password.c_str());
      curl_easy_setopt(e, CURLOPT_LOGIN_OPTIONS, mechanisms);
    }
    // The debug callback is called only in verbose mode. With it set, the protocol trace goes
    // there and not to stderr.
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &Debug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, &exchange);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &PreRequest);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &a.requested);
    std::unique_ptr<curl_slist, CurlDeleter> rcpts;
    Upload upload;
    if (m != nullptr) {
      curl_easy_setopt(e, CURLOPT_MAIL_FROM, ("<" + m->from + ">").c_str());
      curl_slist* list = nullptr;
      // The list is built new for each attempt and handed to rcpts, which frees it.
      for (const auto& r : m->to) list = curl_slist_append(list, ("<" + r + ">").c_str());
      rcpts.reset(list);
      curl_easy_setopt(e, CURLOPT_MAIL_RCPT, rcpts.get());
      upload.data = m->text;
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &ReadBody);
      curl_easy_setopt(e, CURLOPT_READDATA, &upload);
    } else {
      // No message to send: connect and authenticate only, then QUIT.
      curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    }
    a.rc = curl_easy_perform(e);
    // The buffer has the more precise text but may stay empty; then the code's general description
    // is used.
    a.error = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(a.rc);
    a.auth_sent = exchange.auth_sent;
    return a;
  };

  const BuiltMessage* m = message ? &*message : nullptr;
  Attempt a = attempt("AUTH=PLAIN;AUTH=LOGIN", m);
  // libcurl offers PLAIN and LOGIN first; only a server that offers neither
  // (nothing was tried) is asked for CRAM-MD5.
  if (a.rc == CURLE_LOGIN_DENIED && !a.auth_sent && !cfg.Login.empty()) a = attempt("AUTH=CRAM-MD5", m);
  // Before the pre-request callback has run, a failure belongs to connecting, TLS or login; after
  // it, to sending.
  if (a.rc != CURLE_OK && !a.requested) {
    return base::Fail(base::Wrap(base::Error(a.error), "connect to smtp server"));
  }
  if (!message) return base::Fail(base::Wrap(message.error(), "create email message"));
  if (a.rc != CURLE_OK) return base::Fail(base::Wrap(base::Error(a.error), "send email"));
  return base::Ok();
}

}  // namespace orvalis::notifier
