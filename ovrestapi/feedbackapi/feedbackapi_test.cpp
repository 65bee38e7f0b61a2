// Bug reports and feature requests through real sockets on a scratch store
// and a temporary data directory, with real multipart bodies.

#include "ovrestapi/feedbackapi/feedbackapi.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/time_text.h"
#include "internal/db/db_testing.h"
#include "internal/log/log_capture.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/frame_fixture.h"
#include "restframe/restresponse/restresponse.h"

// Requests are written with designated initializers naming only what matters.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalis::feedbackapi {
namespace {

namespace fs = std::filesystem;
using base::Json;
using restframe::ClientResponse;
using testing::HasSubstr;

// Tests fill this by position as {field, filename, content, content_type}. A trailing member left
// out stays empty, and MultipartBody then writes no Content-Type line for the part.
struct Upload {
  std::string field;
  std::string filename;  // empty: a plain value
  std::string content;
  std::string content_type;
};

// The same text has to appear in the request's Content-Type header and in the body, or the server
// finds no parts. Its leading dashes belong to the boundary itself; MultipartBody puts two more in
// front.
constexpr const char* kBoundary = "----orvalisTestBoundary7MA4YWxk";

// Each part is a delimiter line, its headers, a blank line and the content, and the body ends with
// the delimiter followed by "--". Names go in unescaped, so callers must keep quotes and line
// breaks out of them, while backslashes and control bytes reach the server as written.
std::string MultipartBody(const std::vector<Upload>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"";
    out += "\r\n";
    if (!p.content_type.empty()) out += "Content-Type: " + p.content_type + "\r\n";
    out += "\r\n" + p.content + "\r\n";
  }
  return out + "--" + kBoundary + "--\r\n";
}

// Gives the raw 32-byte digest, not hex text, so it suits comparing but not printing.
std::string Sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// content also proves that the file exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A user for the request: "X-Test-User: <id>[,admin]"; none answers 401 as
// the session check does.
void SignedIn(router::RequestContext& c) {
  std::string_view who = c.request().headers.Get("X-Test-User");
  if (who.empty()) {
    restresponse::RestErrorRespond(c, restresponse::Code::Unauthenticated, "Invalid credentials");
    // The return matters as well as the abort: going on with an empty header would make std::stoll
    // throw.
    c.Abort();
    return;
  }
  db::models::OvUser user;
  // For "1,admin" the number ends at the comma and gives 1. For "7" there is no comma, find gives
  // npos and the whole text is taken.
  user.ID = std::stoll(std::string(who.substr(0, who.find(','))));
  user.Admin = who.ends_with(",admin");
  c.Set("user", user);
}

// Runs the real routes on a loopback port for each test. Requests go through Send, Post or Call,
// and the results are then checked behind the server's back in the store's rows, the files under
// Folder() and the recorded activity. GoogleTest builds a new fixture per test, so each starts
// with an empty store and folder, and ids begin at 1.
class FeedbackTest : public testing::Test {
 protected:
  void SetUp() override {
    apiutil::SetActivityRecorder([this](std::int64_t user, const std::string& action, const std::string& details,
                                        const std::string&, const std::string&) -> base::Status {
      std::lock_guard lock(mu_);
      // An entry reads like "7 Bug Report Submitted | It broke"; the last two arguments are
      // dropped. The lock is needed because the recorder may run on a thread other than the
      // test's.
      activity_.push_back(std::to_string(user) + " " + action + " | " + details);
      return base::Ok();
    });
    auto& r = lb_.frame->router();
    r.Use(SignedIn);
    Env env;
    env.q = &store_.q();
    // The handlers get the same fake clock as the store, so times stand still unless a test
    // advances them.
    env.clock = &clock_;
    env.dataDir = [this] { return data_.path(); };
    Register(r, apiutil::adminFunc(), env);
    lb_.Start();
  }
  // The recorder holds a pointer to this fixture, so it must be taken away before the fixture is
  // destroyed.
  void TearDown() override { apiutil::SetActivityRecorder(nullptr); }

  // An empty user sends no X-Test-User header, which SignedIn answers with 401. A request that
  // fails in transport is recorded as a test failure and yields a default response, so the caller
  // can go on without reading a missing value.
  ClientResponse Send(restframe::ClientRequest req, const std::string& user = "1,admin") {
    if (!user.empty()) req.headers.emplace_back("X-Test-User", user);
    auto res = restframe::Fetch(lb_.http_port, false, req);
    EXPECT_TRUE(res) << req.method << " " << req.target << ": " << res.error().message();
    return res ? *res : ClientResponse{};
  }
  // The default user is the ordinary user 7, unlike Send and Call, which default to an
  // administrator. Posting to an administrator route therefore needs "1,admin" spelled out.
  ClientResponse Post(const std::string& target, const std::vector<Upload>& parts, const std::string& user = "7") {
    return Send({.method = "POST", .target = target,
                 .headers = {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                 .body = MultipartBody(parts)},
                user);
  }
  ClientResponse Call(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& user = "1,admin") {
    return Send({.method = method, .target = target, .headers = {{"Content-Type", "application/json"}}, .body = body},
                user);
  }
  // A body that does not parse becomes a JSON string, so comparing it with an expected object or
  // array fails and shows the placeholder.
  static Json J(const ClientResponse& r) { return base::ParseJson(r.body).value_or(Json("<not json>")); }

  // A failed query gives -1 rather than 0, so it cannot pass for an empty table. The table name is
  // pasted into the SQL, so pass fixed names only.
  std::int64_t Count(const std::string& table) {
    auto rows = store_.pool().Query("SELECT COUNT(*) FROM " + table, {});
    return rows && !rows->empty() ? rows->rows[0][0].AsInt().value_or(-1) : -1;
  }
  // Ordering by ID returns the rows as they were inserted, which lets tests match row i with the
  // i-th upload and take back() as the newest.
  std::vector<db::models::FeedbackAttachment> Attachments() {
    return store_.q().FeedbackAttachment.Order(store_.q().FeedbackAttachment.ID).Find().value();
  }
  // With the error code overload, a folder that does not exist gives an empty set instead of an
  // exception. Tests can thus expect no files whether or not the folder was ever made.
  std::set<std::string> StoredFiles() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Folder(), ec)) out.insert(e.path().filename().string());
    return out;
  }
  fs::path Folder() const { return fs::path(data_.path()) / "feedback"; }
  std::vector<std::string> Activity() {
    std::lock_guard lock(mu_);
    return activity_;
  }
  // A stored attachment whose file the test writes itself.
  std::int64_t SeedAttachment(const std::string& file_name, const std::string& stored, const std::string& bytes) {
    fs::create_directories(Folder());
    std::ofstream(Folder() / stored, std::ios::binary) << bytes;
    db::models::FeedbackAttachment a;
    // Only the attachment row is written; no bug report with this id needs to exist for the
    // download tests.
    a.BugReportID = 1;
    a.FileName = file_name;
    a.FilePath = stored;
    a.ContentType = "text/html";  // never used for the answer
    a.FileSize = static_cast<std::int64_t>(bytes.size());
    a.CreatedAt = clock_.Now();
    EXPECT_TRUE(store_.q().FeedbackAttachment.Create(a));
    return a.ID.value_or(0);
  }

  // Must be declared before store_, which takes its address. The nine fractional digits give a
  // stamp that is exact to the nanosecond, which the stored file names are checked against.
  base::FakeClock clock_{*base::ParseRFC3339("2026-04-02T08:15:30.123456789Z")};
  db::testing::ScratchStore store_{&clock_};
  testutil::TempDir data_;
  std::mutex mu_;
  std::vector<std::string> activity_;
  // Declared last so that it is destroyed first, while the store, clock and directory that its
  // handlers point to still exist.
  restframe::LoopbackFrame lb_;
};

TEST_F(FeedbackTest, SubmissionStoresEveryFileUnderAFreshNameWithOneStamp) {
  // Only the part after the last slash or backslash is kept as the file name, so "..\..\notes.txt"
  // becomes "notes.txt". The stored extension starts at the last dot and keeps its case:
  // "backup.tar.gz" gives ".gz". It is dropped when it is a lone dot, holds a control byte or
  // colon, or is as long as the 40-letter one, though the recorded file name stays whole.
  struct Case {
    std::string client_name;
    std::string file_name;  // as stored
    std::string extension;  // of the stored name
  } cases[] = {
      {"a.txt", "a.txt", ".txt"},
      {"README", "README", ""},
      {"..\\..\\notes.txt", "notes.txt", ".txt"},
      {"photos/shot.final.PNG", "shot.final.PNG", ".PNG"},
      {"backup.tar.gz", "backup.tar.gz", ".gz"},
      {"x." + std::string(40, 'a'), "x." + std::string(40, 'a'), ""},
      {"x.t\x01t", "x.t\x01t", ""},
      {"x.tx:t", "x.tx:t", ""},
      {"dot.", "dot.", ""},
  };
  std::vector<Upload> parts{{"summary", "", "It broke"}, {"description", "", "Steps: none"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each content is different, so files swapped between rows would show. Only the first part
    // declares a type; the others check that an undeclared type is stored as empty.
    parts.push_back({"attachments", cases[i].client_name, "content " + std::to_string(i), i == 0 ? "text/plain" : ""});
  }
  // A file under another field name is passed over without failing the request, which the row
  // count and the folder listing below confirm.
  parts.push_back({"other", "ignored.txt", "not an attachment"});
  auto r = Post("/feedback/bug-report", parts);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(J(r), (Json{{"id", 1}}));

  const std::int64_t nanos = clock_.Now().time_since_epoch().count();
  auto rows = Attachments();
  ASSERT_EQ(rows.size(), std::size(cases));
  std::set<std::string> names;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(cases[i].client_name);
    // The clock does not move, so a name already taken moves on to the next number.
    std::smatch m;
    // The match results hold iterators into this string, so it has to live as long as m is used.
    const std::string stored = rows[i].FilePath;
    ASSERT_TRUE(std::regex_match(stored, m, std::regex(R"(bug_1_(\d+)(.*))"))) << stored;
    // "a.txt" and "notes.txt" share both the stamp and ".txt", so they cannot both take
    // bug_1_<nanos>.txt. Nine files need at most nine different numbers, hence the range from
    // nanos to nanos + 8.
    EXPECT_GE(std::stoll(m[1]), nanos);
    EXPECT_LT(std::stoll(m[1]), nanos + static_cast<std::int64_t>(std::size(cases)));
    EXPECT_EQ(m[2], cases[i].extension);
    names.insert(stored);
    EXPECT_EQ(rows[i].FileName, cases[i].file_name);
    EXPECT_EQ(rows[i].BugReportID, 1);
    EXPECT_FALSE(rows[i].FeatureRequestID);
    EXPECT_EQ(rows[i].CreatedAt, rows[0].CreatedAt);
    EXPECT_EQ(rows[i].ContentType, i == 0 ? "text/plain" : "");
    EXPECT_EQ(ReadFile(Folder() / stored), "content " + std::to_string(i));
    EXPECT_EQ(rows[i].FileSize, static_cast<std::int64_t>(("content " + std::to_string(i)).size()));
    struct stat st {};
    ASSERT_EQ(::stat((Folder() / stored).c_str(), &st), 0);
    // Masking with 0777 drops the file type bits. Stored files are readable and writable by their
    // owner alone, while the folder checked below is 0755.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat folder {};
  ASSERT_EQ(::stat(Folder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0755u);
  // A set as large as the case list proves that no name was used twice. Equality with the folder's
  // contents then rules out stray files, such as a leftover temporary or the ignored upload.
  EXPECT_EQ(names.size(), std::size(cases));
  EXPECT_EQ(StoredFiles(), names);
  // One entry for the submission, however many files came with it.
  EXPECT_EQ(Activity(), std::vector<std::string>{"7 Bug Report Submitted | It broke"});

  // A later file never replaces one whose name it would take.
  auto again = Post("/feedback/bug-report/1/attachments", {{"attachments", "a.txt", "second"}}, "1,admin");
  EXPECT_EQ(again.status, 204) << again.body;
  // The clock still stands at nanos, so this name is the first candidate for the new "a.txt" too;
  // its old content must survive.
  EXPECT_EQ(ReadFile(Folder() / ("bug_1_" + std::to_string(nanos) + ".txt")), "content 0");
  const std::string added = Attachments().back().FilePath;
  EXPECT_EQ(names.count(added), 0u) << added;
  EXPECT_EQ(ReadFile(Folder() / added), "second");
}

TEST_F(FeedbackTest, SubmissionFormsAndTheirRefusals) {
  // Both fields must be present, non-empty and sent as plain values, so a summary sent as a file
  // counts as missing. Url-encoded forms are accepted as well: "+" and "%20" both decode to a
  // space, and "%2010s" reads as "%20" followed by "10s".
  struct Case {
    std::string label;
    std::string content_type;
    std::string body;
    int status;
  } cases[] = {
      {"empty description", std::string("multipart/form-data; boundary=") + kBoundary,
       MultipartBody({{"summary", "", "s"}, {"description", "", ""}}), 400},
      {"no summary", std::string("multipart/form-data; boundary=") + kBoundary,
       MultipartBody({{"description", "", "d"}}), 400},
      {"summary as a file", std::string("multipart/form-data; boundary=") + kBoundary,
       MultipartBody({{"summary", "s.txt", "s"}, {"description", "", "d"}}), 400},
      {"broken multipart", std::string("multipart/form-data; boundary=") + kBoundary, "--nothing", 400},
      {"json", "application/json", R"({"summary":"s","description":"d"})", 400},
      {"url-encoded", "application/x-www-form-urlencoded", "summary=Slow+page&description=It%20takes%2010s", 200},
      {"url-encoded without description", "application/x-www-form-urlencoded", "summary=x", 400},
  };
  for (const auto& tc : cases) {
    // Sent directly because Post would force the multipart content type on every case.
    auto r = Send({.method = "POST", .target = "/feedback/feature-request", .headers = {{"Content-Type", tc.content_type}},
                   .body = tc.body},
                  "7");
    EXPECT_EQ(r.status, tc.status) << tc.label << " " << r.body;
    if (tc.status == 400) {
      // Even a body that cannot be parsed gets this message, since it too yields no summary or
      // description.
      EXPECT_EQ(J(r)["message"], "Summary and description are required") << tc.label;
    }
  }
  auto rows = store_.q().FeatureRequest.Find().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Summary, "Slow page");
  EXPECT_EQ(rows[0].Description, "It takes 10s");
  EXPECT_EQ(rows[0].Status, "open");
  EXPECT_EQ(rows[0].UserID, 7);
  EXPECT_EQ(Count("feedback_attachments"), 0);
  // The folder is not created by refused forms, nor by the accepted one, which carries no file.
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_EQ(Activity(), std::vector<std::string>{"7 Feature Request Submitted | Slow page"});
}

TEST_F(FeedbackTest, LimitsRefuseBeforeAnythingIsStored) {
  std::vector<Upload> many{{"summary", "", "s"}, {"description", "", "d"}};
  // Twenty-one small files go over the limit on their number, while their total size stays far
  // below the limit on the body.
  for (int i = 0; i < 21; ++i) many.push_back({"attachments", "f" + std::to_string(i) + ".txt", "x"});
  auto r = Post("/feedback/bug-report", many);
  EXPECT_EQ(r.status, 413) << r.body;
  EXPECT_EQ(J(r)["code"], "PayloadTooLarge");
  EXPECT_EQ(J(r)["message"], "too many attachments");
  // The same form gets 404 here, not 413: the missing report decides the answer before the number
  // of files does.
  EXPECT_EQ(Post("/feedback/bug-report/1/attachments", many, "1,admin").status, 404);  // no report 1

  // 70 << 20 is 73,400,320 bytes, which is over the body limit; the 40 << 20 bytes of the next
  // test are accepted. The message differs from the one for too many files.
  auto big = Post("/feedback/bug-report",
                  {{"summary", "", "s"}, {"description", "", "d"}, {"attachments", "big.bin", std::string(70 << 20, 'z')}});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(J(big)["message"], "Request body too large");
  EXPECT_EQ(Count("bug_reports"), 0);
  EXPECT_EQ(Count("feedback_attachments"), 0);
  EXPECT_TRUE(StoredFiles().empty());
}

TEST_F(FeedbackTest, ALargeFileIsSpilledAndStoredByteForByte) {
  std::string file(40 << 20, '\0');
  // Each byte is computed from its index, so a chunk lost, repeated or written in the wrong place
  // would change the digest.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 2654435761u) >> 13);
  // A boundary-like run inside the bytes must not end the part.
  const std::string almost = std::string("\r\n--") + std::string(kBoundary).substr(0, std::strlen(kBoundary) - 1) + "#";
  // The run matches the real delimiter up to its last character, where "#" stands instead, so a
  // parser that stops comparing early would cut the file. It replaces as many bytes as it has, so
  // the file keeps its size.
  file.replace(1000, almost.size(), almost);
  auto r = Post("/feedback/bug-report", {{"summary", "", "s"}, {"description", "", "d"},
                                         {"attachments", "dump.bin", file, "application/octet-stream"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows = Attachments();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].FileSize, static_cast<std::int64_t>(file.size()));
  // Comparing digests inside EXPECT_TRUE keeps 40 MiB of binary data out of the failure output.
  EXPECT_TRUE(Sha256(ReadFile(Folder() / rows[0].FilePath)) == Sha256(file));
}

TEST_F(FeedbackTest, AFailedSaveLeavesNothingBehind) {
  // The folder cannot be made: a file stands where it would be.
  std::ofstream(Folder()) << "in the way";
  auto blocked = Post("/feedback/bug-report", {{"summary", "", "s"}, {"description", "", "d"}, {"attachments", "a.txt", "x"}});
  EXPECT_EQ(blocked.status, 500) << blocked.body;
  EXPECT_EQ(J(blocked)["message"], "Error saving attachments");
  EXPECT_EQ(J(blocked)["details"].size(), 1u);
  // The report itself must go too: a submission whose files cannot be saved leaves no row without
  // them.
  EXPECT_EQ(Count("bug_reports"), 0);
  // Clears the way so that the second half fails in the store and not at the folder again.
  fs::remove(Folder());

  // The store refuses one row: the request's files and rows all go.
  ASSERT_TRUE(store_.pool().Exec("CREATE TRIGGER refuse BEFORE INSERT ON feedback_attachments "
                                 "WHEN NEW.file_name = 'bad.txt' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                 {}));
  log::CaptureLog logs;
  // "good.txt" comes first and would be accepted by itself, so its absence afterwards shows that
  // the refusal of "bad.txt" undoes the whole request.
  auto refused = Post("/feedback/bug-report",
                      {{"summary", "", "s"}, {"description", "", "d"}, {"attachments", "good.txt", "1"},
                       {"attachments", "bad.txt", "2"}});
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(J(refused)["message"], "Error saving attachments");
  // The trigger's own text reaches the client in the details, while the message stays the same as
  // for the blocked folder.
  EXPECT_THAT(J(refused)["details"][0].get<std::string>(), HasSubstr("refused"));
  EXPECT_TRUE(logs.Contains("msg=\"Error saving attachment to DB\"")) << testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.Contains("filename=bad.txt"));
  EXPECT_EQ(Count("bug_reports"), 0);
  EXPECT_EQ(Count("feedback_attachments"), 0);
  EXPECT_TRUE(StoredFiles().empty());
  // Activity is recorded for submissions that succeed, so neither failure leaves an entry.
  EXPECT_TRUE(Activity().empty());
}

TEST_F(FeedbackTest, DownloadAnswersAnySignedInUserWithSafeHeaders) {
  const std::string page = "<html><script>alert(1)</script></html>";
  // The name holds a quote, a backslash and a line break, the characters that could break the
  // quoted filename in the response header.
  const auto html = SeedAttachment("a\"b\\c\nd.html", "bug_1_1.html", page);
  const auto pdf = SeedAttachment("report", "bug_1_2", "%PDF-1.4 body");
  const auto text = SeedAttachment("notes.txt", "bug_1_3.txt", std::string(1000, 'n'));
  const auto gone = SeedAttachment("gone.txt", "bug_1_4.txt", "x");
  // Leaves a row without its file, which must be told apart from an id that has no row.
  fs::remove(Folder() / "bug_1_4.txt");

  for (const char* user : {"1,admin", "0,admin", "7", "8"}) {
    auto r = Send({.target = "/feedback/attachments/" + std::to_string(html)}, user);
    EXPECT_EQ(r.status, 200) << user;
    EXPECT_EQ(r.body, page) << user;
  }
  EXPECT_EQ(Send({.target = "/feedback/attachments/" + std::to_string(html)}, "").status, 401);

  auto r = Send({.target = "/feedback/attachments/" + std::to_string(html)}, "8");
  // In this raw string the line break appears as a backslash and the letter n, so the header stays
  // on one line; the quote and the backslash are each escaped with a backslash.
  EXPECT_EQ(r.Header("Content-Disposition"), R"(inline; filename="a\"b\\c\nd.html")");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  // The page is served inline as HTML, so its script would otherwise run with the site's origin.
  // The sandbox policy without any allowance stops scripts, and nosniff keeps browsers from
  // guessing another type.
  EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  // The name "report" has no extension and the row says "text/html", so this type comes from the
  // leading "%PDF-" bytes.
  EXPECT_EQ(Send({.target = "/feedback/attachments/" + std::to_string(pdf)}).Header("Content-Type"), "application/pdf");

  // One range gives a partial answer: bytes 0-99 are 100 bytes. Several ranges are answered with
  // the whole file. The last byte is number 999, so a range from 1000 cannot be satisfied and the
  // answer states just the size. HEAD sends no body but still reports the length.
  struct Case {
    std::string method;
    std::string range;
    int status;
    std::string content_range;
    std::size_t length;
  } ranges[] = {
      {"GET", "bytes=0-99", 206, "bytes 0-99/1000", 100},
      {"GET", "bytes=0-9,20-29", 200, "", 1000},
      {"GET", "bytes=1000-", 416, "bytes */1000", 0},
      {"HEAD", "", 200, "", 0},
  };
  for (const auto& tc : ranges) {
    restframe::ClientRequest req{.method = tc.method, .target = "/feedback/attachments/" + std::to_string(text)};
    if (!tc.range.empty()) req.headers.emplace_back("Range", tc.range);
    auto res = Send(req, "7");
    EXPECT_EQ(res.status, tc.status) << tc.method << " " << tc.range;
    EXPECT_EQ(res.Header("Content-Range"), tc.content_range) << tc.range;
    if (tc.status != 416) {
      EXPECT_EQ(res.body.size(), tc.length) << tc.method << " " << tc.range;
    }
    if (tc.method == "HEAD") {
      EXPECT_EQ(res.Header("Content-Length"), "1000");
    }
  }

  // The whole id must be a number, so "1x" is refused like "abc" instead of being read as 1. The
  // two 404 answers differ: one has no row, the other has a row whose file is gone.
  struct Failure {
    std::string id;
    int status;
    std::string message;
  } failures[] = {
      {"abc", 400, "Invalid attachment ID"},
      {"1x", 400, "Invalid attachment ID"},
      {"999", 404, "Attachment not found"},
      {std::to_string(gone), 404, "File not found on disk"},
  };
  for (const auto& tc : failures) {
    auto res = Send({.target = "/feedback/attachments/" + tc.id}, "7");
    EXPECT_EQ(res.status, tc.status) << tc.id;
    EXPECT_EQ(J(res)["message"], tc.message) << tc.id;
  }
}

TEST_F(FeedbackTest, AdministratorRoutesRefuseOtherUsers) {
  // None of these records exist, so a 401 also shows that the guard answers before any lookup.
  // Signed-in users who are not administrators get the same status and message as a caller without
  // a session.
  struct Case {
    std::string method, target;
  } cases[] = {
      {"GET", "/feedback/bug-reports"},        {"GET", "/feedback/feature-requests"},
      {"PATCH", "/feedback/bug-report/1"},     {"DELETE", "/feedback/bug-report/1"},
      {"PATCH", "/feedback/feature-request/1"}, {"DELETE", "/feedback/feature-request/1"},
      {"POST", "/feedback/bug-report/1/attachments"}, {"POST", "/feedback/feature-request/1/attachments"},
      {"DELETE", "/feedback/attachments/1"},
  };
  for (const auto& tc : cases) {
    auto r = Call(tc.method, tc.target, "{}", "7");
    EXPECT_EQ(r.status, 401) << tc.method << " " << tc.target;
    EXPECT_EQ(J(r)["message"], "Invalid credentials") << tc.target;
  }
}

TEST_F(FeedbackTest, ListsAreNewestFirstWithTheirAttachments) {
  EXPECT_EQ(Call("GET", "/feedback/bug-reports").body, "[]");
  ASSERT_EQ(Post("/feedback/bug-report", {{"summary", "", "old"}, {"description", "", "d"}, {"attachments", "a.txt", "a"},
                                          {"attachments", "b.txt", "b"}})
                .status,
            200);
  // Without this step both reports would carry the same creation time, and newest first would not
  // decide their order.
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_EQ(Post("/feedback/bug-report", {{"summary", "", "new"}, {"description", "", "d"}}).status, 200);
  auto list = J(Call("GET", "/feedback/bug-reports"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["summary"], "new");
  // A report without files lists an empty array, not null; the PATCH answer below is null instead.
  EXPECT_EQ(list[0]["feedbackAttachments"], Json::array());
  EXPECT_EQ(list[1]["summary"], "old");
  EXPECT_EQ(list[1]["feedbackAttachments"].size(), 2u);
  EXPECT_EQ(list[1]["feedbackAttachments"][0]["bugReportId"], 1);
  EXPECT_TRUE(list[1]["feedbackAttachments"][0]["featureRequestId"].is_null());
  EXPECT_EQ(J(Call("GET", "/feedback/feature-requests")), Json::array());
}

TEST_F(FeedbackTest, PatchWritesOnlyWhatIsSentAndNotEmpty) {
  ASSERT_EQ(Post("/feedback/bug-report", {{"summary", "", "s"}, {"description", "", "d"}}).status, 200);
  // The cases run in order on one row, so each starts from what the last one left: "in-progress"
  // is still there after the final case. An id too large for 64 bits is answered as not found,
  // like "abc". An empty summary counts as not sent, so "s" stays while the status in the same
  // body is written.
  struct Case {
    std::string target, body;
    int status;
    std::string message;
    std::string summary, state;  // stored afterwards
  } cases[] = {
      {"/feedback/bug-report/abc", R"({"status":"closed"})", 404, "Bug report not found", "s", "open"},
      {"/feedback/bug-report/99999999999999999999", "{}", 404, "Bug report not found", "s", "open"},
      {"/feedback/bug-report/1", R"({"status":"done"})", 500, "Error updating bug report", "s", "open"},
      {"/feedback/bug-report/1", "not json", 400, "Invalid input", "s", "open"},
      {"/feedback/bug-report/1", R"({"summary":5})", 400, "Invalid input", "s", "open"},
      {"/feedback/bug-report/1", "{}", 200, "", "s", "open"},
      {"/feedback/bug-report/1", R"({"summary":"","status":"in-progress"})", 200, "", "s", "in-progress"},
      {"/feedback/bug-report/1", R"({"summary":"better"})", 200, "", "better", "in-progress"},
  };
  for (const auto& tc : cases) {
    auto r = Call("PATCH", tc.target, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body << " " << r.body;
    if (tc.status == 200) {
      EXPECT_EQ(J(r)["summary"], tc.summary) << tc.body;
      EXPECT_TRUE(J(r)["feedbackAttachments"].is_null());
      EXPECT_EQ(J(r)["id"], 1);
    } else {
      EXPECT_EQ(J(r)["message"], tc.message) << tc.body;
    }
    // Read back from the store after refusals too, so a failed request that had written part of
    // its change would be caught.
    auto row = store_.q().BugReport.Find().value().at(0);
    EXPECT_EQ(row.Summary, tc.summary) << tc.body;
    EXPECT_EQ(row.Status, tc.state) << tc.body;
    EXPECT_EQ(row.Description, "d");
  }
  EXPECT_EQ(Activity().size(), 1u);  // the submission only
}

TEST_F(FeedbackTest, DeletesRemoveRowsAndFiles) {
  ASSERT_EQ(Post("/feedback/feature-request", {{"summary", "", "s"}, {"description", "", "d"},
                                                {"attachments", "a.txt", "a"}, {"attachments", "b.txt", "b"}})
                .status,
            200);
  // The second request and its file are there to show that a delete touches only the attachments
  // of its own request.
  ASSERT_EQ(Post("/feedback/feature-request", {{"summary", "", "keep"}, {"description", "", "d"},
                                                {"attachments", "c.txt", "c"}})
                .status,
            200);
  EXPECT_EQ(StoredFiles().size(), 3u);
  // Deleting a request that is not there, or whose id is not a number, still succeeds with 204.
  // The attachment route below is stricter and answers 400 or 404.
  EXPECT_EQ(Call("DELETE", "/feedback/feature-request/abc").status, 204);
  EXPECT_EQ(Call("DELETE", "/feedback/feature-request/42").status, 204);
  EXPECT_EQ(Count("feature_requests"), 2);

  EXPECT_EQ(Call("DELETE", "/feedback/feature-request/1").status, 204);
  EXPECT_EQ(Count("feature_requests"), 1);
  auto left = Attachments();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(StoredFiles(), (std::set<std::string>{left[0].FilePath}));

  // The order matters: the third case deletes the last attachment, and the fourth repeats the same
  // id to show that it is then not found.
  struct Case {
    std::string id;
    int status;
    std::string message;
  } cases[] = {
      {"abc", 400, "Invalid attachment ID"},
      {"999", 404, "Attachment not found"},
      {std::to_string(left[0].ID.value()), 204, ""},
      {std::to_string(left[0].ID.value()), 404, "Attachment not found"},
  };
  for (const auto& tc : cases) {
    auto r = Call("DELETE", "/feedback/attachments/" + tc.id);
    EXPECT_EQ(r.status, tc.status) << tc.id << " " << r.body;
    if (!tc.message.empty()) {
      EXPECT_EQ(J(r)["message"], tc.message) << tc.id;
    }
  }
  EXPECT_EQ(Count("feedback_attachments"), 0);
  EXPECT_TRUE(StoredFiles().empty());
}

TEST_F(FeedbackTest, AddingAttachmentsNeedsAReportAndAForm) {
  // Creates feature request 1 but no bug report, so the bug report route must answer 404 for the
  // same number.
  ASSERT_EQ(Post("/feedback/feature-request", {{"summary", "", "s"}, {"description", "", "d"}}).status, 200);
  // Unlike a submission, this route takes multipart bodies only. A well-formed form without any
  // "attachments" file is no error: it answers 204 and stores nothing.
  struct Case {
    std::string target;
    std::string content_type;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"/feedback/feature-request/9/attachments", std::string("multipart/form-data; boundary=") + kBoundary,
       MultipartBody({{"attachments", "a.txt", "a"}}), 404, "Feature request not found"},
      {"/feedback/bug-report/1/attachments", std::string("multipart/form-data; boundary=") + kBoundary,
       MultipartBody({{"attachments", "a.txt", "a"}}), 404, "Bug report not found"},
      {"/feedback/feature-request/1/attachments", "application/json", "{}", 400, "Invalid multipart form"},
      {"/feedback/feature-request/1/attachments", std::string("multipart/form-data; boundary=") + kBoundary,
       "no parts", 400, "Invalid multipart form"},
      {"/feedback/feature-request/1/attachments", std::string("multipart/form-data; boundary=") + kBoundary,
       MultipartBody({{"note", "", "no files"}}), 204, ""},
      {"/feedback/feature-request/1/attachments", std::string("multipart/form-data; boundary=") + kBoundary,
       MultipartBody({{"attachments", "log.txt", "log"}}), 204, ""},
  };
  for (const auto& tc : cases) {
    auto r = Send({.method = "POST", .target = tc.target, .headers = {{"Content-Type", tc.content_type}}, .body = tc.body});
    EXPECT_EQ(r.status, tc.status) << tc.target << " " << r.body;
    if (!tc.message.empty()) {
      EXPECT_EQ(J(r)["message"], tc.message) << tc.target;
    }
  }
  auto rows = Attachments();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].FeatureRequestID, 1);
  // The prefix joins the kind of report and its id, as "bug_1_" does for bug reports.
  EXPECT_THAT(rows[0].FilePath, testing::StartsWith("feature_1_"));
}

}  // namespace
}  // namespace orvalis::feedbackapi
