// Bug reports and feature requests: the kind table, the submission and its
// attachments, the administrator routes and the download.

#include "ovrestapi/feedbackapi/feedbackapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/log/log.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/router/bind.h"
#include "restframe/router/multipart.h"
#include "restframe/static_content.h"

namespace orvalis::feedbackapi {

namespace {

using db::models::BugReport;
using db::models::FeatureRequest;
using db::models::FeedbackAttachment;
using restresponse::Code;
using restresponse::RestErrorRespond;
using restresponse::RestSuccess;

log::Logger Log() { return log::Logger().With({{"component", "ovrestapi"}, {"op", "feedback"}}); }

struct deps {
  db::Query* q;
  const base::Clock* clock;
  std::function<std::string()> dataDir;
  router::HandlerFunc wrapAdmin;

  std::filesystem::path Folder() const { return std::filesystem::path(dataDir()) / "feedback"; }
};

// What the two kinds differ in.
template <typename Row>
struct Kind;

template <>
struct Kind<BugReport> {
  static constexpr std::string_view name = "bug";
  static constexpr std::string_view submitted = "Bug Report Submitted";
  static constexpr std::string_view insert_failure = "Error saving bug report";
  static constexpr std::string_view list_failure = "Error fetching bug reports";
  static constexpr std::string_view not_found = "Bug report not found";
  static constexpr std::string_view patch_failure = "Error updating bug report";
  static constexpr std::string_view delete_failure = "Error deleting bug report";
  static constexpr auto owner = &FeedbackAttachment::BugReportID;
  static const db::bugReport& Table(const db::Query& q) { return q.BugReport; }
  static const db::Col<std::int64_t>& Owner(const db::Query& q) { return q.FeedbackAttachment.BugReportID; }
};

template <>
struct Kind<FeatureRequest> {
  static constexpr std::string_view name = "feature";
  static constexpr std::string_view submitted = "Feature Request Submitted";
  static constexpr std::string_view insert_failure = "Error saving feature request";
  static constexpr std::string_view list_failure = "Error fetching feature requests";
  static constexpr std::string_view not_found = "Feature request not found";
  static constexpr std::string_view patch_failure = "Error updating feature request";
  static constexpr std::string_view delete_failure = "Error deleting feature request";
  static constexpr auto owner = &FeedbackAttachment::FeatureRequestID;
  static const db::featureRequest& Table(const db::Query& q) { return q.FeatureRequest; }
  static const db::Col<std::int64_t>& Owner(const db::Query& q) { return q.FeedbackAttachment.FeatureRequestID; }
};

// Report ids of the lenient routes: no number reads 0, a decimal number
// beyond 64 bits the nearest limit.
std::int64_t lenientID(std::string_view text) {
  if (auto v = apiutil::ParseDecimal(text)) return *v;
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (!all_digits) return 0;
  return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// The client's file name without any folder part.
std::string_view baseName(std::string_view name) {
  const auto sep = name.find_last_of("/\\");
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

std::string mediaType(std::string_view content_type) {
  return base::ToLower(base::TrimSpace(content_type.substr(0, content_type.find(';'))));
}

// Files made by one request, removed again when the request fails.
class MadeFiles {
 public:
  void Add(std::filesystem::path p) { paths_.push_back(std::move(p)); }
  void RemoveAll() {
    for (const auto& p : paths_) ::unlink(p.c_str());
    paths_.clear();
  }

 private:
  std::vector<std::filesystem::path> paths_;
};

base::Status ensureFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return base::Ok();
  if (std::filesystem::create_directories(folder, ec)) {
    std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
    ec.clear();
  }
  if (ec) return base::Fail(base::Errorf("mkdir {}: {}", folder.string(), ec.message()));
  return base::Ok();
}

// Writes one part under a fresh name, created exclusively: a name that
// exists already moves the number on by one, so no stored file is replaced.
base::Result<std::string> writePart(const std::filesystem::path& folder, std::string_view kind, std::int64_t report_id,
                                    std::int64_t nanos, const router::FormPart& part, MadeFiles& made) {
  for (;; ++nanos) {
    std::string name = StoredFileName(kind, report_id, nanos, part.filename);
    const std::filesystem::path path = folder / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path.string(), std::strerror(errno)));
    made.Add(path);
    auto copied = part.CopyTo(fd);
    if (::close(fd) != 0 && copied) copied = base::Fail(base::Errorf("close {}: {}", path.string(), std::strerror(errno)));
    if (!copied) return base::Fail(copied.error());
    return name;
  }
}

// Stores the request's files, then their rows in one transaction (the
// store's write lock is never held while files are copied). On any failure
// it removes what it made and returns the error.
template <typename Row>
base::Status saveAttachments(const deps& d, std::int64_t report_id, const std::vector<const router::FormPart*>& files) {
  if (files.empty()) return base::Ok();
  const auto folder = d.Folder();
  if (auto made = ensureFolder(folder); !made) return made;
  const base::Time created = d.clock->Now();
  MadeFiles made;
  std::vector<FeedbackAttachment> rows;
  for (const auto* part : files) {
    auto name = writePart(folder, Kind<Row>::name, report_id, d.clock->Now().time_since_epoch().count(), *part, made);
    if (!name) {
      Log().Error("Error saving uploaded file", {{"error", name.error()}, {"filename", part->filename}});
      made.RemoveAll();
      return base::Fail(name.error());
    }
    FeedbackAttachment a;
    a.FileName = std::string(baseName(part->filename));
    a.FilePath = *name;
    a.ContentType = part->content_type;
    a.FileSize = static_cast<std::int64_t>(part->size);
    a.CreatedAt = created;
    a.*Kind<Row>::owner = report_id;
    rows.push_back(std::move(a));
  }
  std::string failed_name;
  auto stored = d.q->Transaction([&](db::Query& tx) -> base::Status {
    for (auto& a : rows) {
      if (auto inserted = tx.FeedbackAttachment.Create(a); !inserted) {
        failed_name = a.FileName;
        return base::Fail(inserted.error());
      }
    }
    return base::Ok();
  });
  if (!stored) {
    Log().Error("Error saving attachment to DB", {{"error", stored.error()}, {"filename", failed_name}});
    made.RemoveAll();
    return stored;
  }
  return base::Ok();
}

// The file parts of "attachments", refused past the limit before anything
// is stored; false when an answer was written.
bool attachmentParts(router::RequestContext& c, const router::MultipartForm& form,
                     std::vector<const router::FormPart*>& out) {
  out = form.Files("attachments");
  if (out.size() <= kMaxAttachments) return true;
  RestErrorRespond(c, Code::PayloadTooLarge, "too many attachments");
  return false;
}

template <typename Row>
void handleFeedbackSubmission(router::RequestContext& c, const deps& d) {
  const auto& req = c.request();
  const std::string type = mediaType(req.headers.Get("Content-Type"));
  std::string summary, description;
  router::MultipartForm form;
  if (type == "multipart/form-data") {
    if (auto parsed = router::ParseMultipart(req)) {
      form = std::move(*parsed);
      if (const auto* v = form.Value("summary")) summary = v->value;
      if (const auto* v = form.Value("description")) description = v->value;
    }
  } else if (type == "application/x-www-form-urlencoded") {
    if (auto values = router::ParseUrlEncodedForm(req)) {
      for (const auto& [key, value] : *values) {
        if (key == "summary" && summary.empty()) summary = value;
        if (key == "description" && description.empty()) description = value;
      }
    }
  }
  if (summary.empty() || description.empty()) {
    return RestErrorRespond(c, Code::BadRequest, "Summary and description are required");
  }
  std::vector<const router::FormPart*> files;
  if (!attachmentParts(c, form, files)) return;

  Row report;
  report.Summary = summary;
  report.Description = description;
  report.UserID = apiutil::CurrentUserID(c);
  report.CreatedAt = d.clock->Now();
  report.Status = "open";
  const auto& table = Kind<Row>::Table(*d.q);
  if (auto inserted = table.Create(report); !inserted) {
    return RestErrorRespond(c, Code::Internal, Kind<Row>::insert_failure, inserted.error());
  }
  const std::int64_t id = report.ID.value_or(0);
  if (auto saved = saveAttachments<Row>(d, id, files); !saved) {
    if (auto removed = table.Where(table.ID.Eq(id)).Delete(); !removed) {
      Log().Error("remove report after failed attachments", {{"error", removed.error()}, {"id", id}});
    }
    return RestErrorRespond(c, Code::Internal, "Error saving attachments", saved.error());
  }
  apiutil::RecordActivity(c, Kind<Row>::submitted, summary);
  RestSuccess(c, base::Json{{"id", id}});
}

template <typename Row>
void listReports(router::RequestContext& c, const deps& d) {
  const auto& table = Kind<Row>::Table(*d.q);
  auto rows = table.Preload(table.FeedbackAttachments).Order(table.CreatedAt.Desc()).Order(table.ID.Desc()).Find();
  if (!rows) return RestErrorRespond(c, Code::Internal, Kind<Row>::list_failure, rows.error());
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& row : *rows) list.push_back(db::models::ToJson(row));
  RestSuccess(c, list);
}

template <typename Row>
void patchReport(router::RequestContext& c, const deps& d) {
  const std::int64_t id = lenientID(c.Param("id"));
  std::optional<std::string> summary, description, status;
  auto obj = router::ParseJsonBody(c.request());
  if (!obj) return RestErrorRespond(c, Code::BadRequest, "Invalid input", obj.error());
  router::JsonBinder b(*obj);
  b.Field("summary", summary).Field("description", description).Field("status", status);
  if (!b.status()) return RestErrorRespond(c, Code::BadRequest, "Invalid input", b.status().error());
  const auto& table = Kind<Row>::Table(*d.q);
  auto row = table.Where(table.ID.Eq(id)).First();
  if (!row) return RestErrorRespond(c, Code::NotFound, Kind<Row>::not_found);
  // An empty text leaves the stored value, and so the answer shows it too.
  for (auto [sent, field] : {std::pair{&summary, &row->Summary}, std::pair{&description, &row->Description},
                             std::pair{&status, &row->Status}}) {
    if (*sent && !(*sent)->empty()) *field = **sent;
  }
  auto written = table.Where(table.ID.Eq(id)).Updates(*row);
  if (written && *written == 0) written = base::Fail(db::ErrRecordNotFound());  // deleted meanwhile
  if (!written) return RestErrorRespond(c, Code::Internal, Kind<Row>::patch_failure, written.error());
  RestSuccess(c, db::models::ToJson(*row));
}

void removeFile(const deps& d, const std::string& file_path) {
  const auto path = d.Folder() / file_path;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Log().Warn("Error removing attachment file", {{"error", std::string(std::strerror(errno))}, {"path", path.string()}});
  }
}

// The rows go in one transaction, then the files.
template <typename Row>
void deleteReport(router::RequestContext& c, const deps& d) {
  const std::int64_t id = lenientID(c.Param("id"));
  std::vector<FeedbackAttachment> attachments;
  auto deleted = d.q->Transaction([&](db::Query& tx) -> base::Status {
    const auto& owner = Kind<Row>::Owner(tx);
    auto found = tx.FeedbackAttachment.Where(owner.Eq(id)).Find();
    if (!found) return base::Fail(found.error());
    attachments = std::move(*found);
    if (auto gone = tx.FeedbackAttachment.Where(owner.Eq(id)).Delete(); !gone) return base::Fail(gone.error());
    const auto& table = Kind<Row>::Table(tx);
    if (auto gone = table.Where(table.ID.Eq(id)).Delete(); !gone) return base::Fail(gone.error());
    return base::Ok();
  });
  if (!deleted) return RestErrorRespond(c, Code::Internal, Kind<Row>::delete_failure, deleted.error());
  for (const auto& a : attachments) removeFile(d, a.FilePath);
  c.response().status = 204;
}

template <typename Row>
void postReportAttachments(router::RequestContext& c, const deps& d) {
  const std::int64_t id = lenientID(c.Param("id"));
  const auto& table = Kind<Row>::Table(*d.q);
  if (auto report = table.Where(table.ID.Eq(id)).First(); !report) {
    return RestErrorRespond(c, Code::NotFound, Kind<Row>::not_found);
  }
  auto form = router::ParseMultipart(c.request());
  if (!form) return RestErrorRespond(c, Code::BadRequest, "Invalid multipart form", form.error());
  std::vector<const router::FormPart*> files;
  if (!attachmentParts(c, *form, files)) return;
  if (auto saved = saveAttachments<Row>(d, id, files); !saved) {
    return RestErrorRespond(c, Code::Internal, "Error saving attachments", saved.error());
  }
  c.response().status = 204;
}

// The stored content type is not used: the type comes from the stored
// name or the bytes, and the headers keep an uploaded page from running in
// the application's origin.
void getFeedbackAttachment(router::RequestContext& c, const deps& d) {
  auto id = apiutil::ParseDecimal(c.Param("id"));
  if (!id) return RestErrorRespond(c, Code::BadRequest, "Invalid attachment ID");
  const db::Query& q = *d.q;
  auto row = q.FeedbackAttachment.Where(q.FeedbackAttachment.ID.Eq(*id)).First();
  if (!row) return RestErrorRespond(c, Code::NotFound, "Attachment not found");
  const auto path = d.Folder() / row->FilePath;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return RestErrorRespond(c, Code::NotFound, "File not found on disk");
  }
  auto& h = c.response().headers;
  h.Set("Content-Disposition", "inline; filename=" + base::Quote(row->FileName));
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Security-Policy", "sandbox");
  restframe::ServeFile(c, path.string());
}

void deleteFeedbackAttachment(router::RequestContext& c, const deps& d) {
  auto id = apiutil::ParseDecimal(c.Param("id"));
  if (!id) return RestErrorRespond(c, Code::BadRequest, "Invalid attachment ID");
  const db::Query& q = *d.q;
  auto row = q.FeedbackAttachment.Where(q.FeedbackAttachment.ID.Eq(*id)).First();
  if (!row) return RestErrorRespond(c, Code::NotFound, "Attachment not found");
  if (auto gone = q.FeedbackAttachment.Where(q.FeedbackAttachment.ID.Eq(*id)).Delete(); !gone) {
    return RestErrorRespond(c, Code::Internal, "Error deleting attachment from DB", gone.error());
  }
  removeFile(d, row->FilePath);
  c.response().status = 204;
}

template <void (*Handler)(router::RequestContext&, const deps&)>
router::HandlersChain user(const std::shared_ptr<const deps>& d) {
  return {[d](router::RequestContext& c) { Handler(c, *d); }};
}

template <void (*Handler)(router::RequestContext&, const deps&)>
router::HandlersChain admin(const std::shared_ptr<const deps>& d) {
  return {d->wrapAdmin, [d](router::RequestContext& c) { Handler(c, *d); }};
}

}  // namespace

std::string StoredFileName(std::string_view kind, std::int64_t report_id, std::int64_t nanos,
                           std::string_view client_name) {
  std::string_view name = baseName(client_name);
  std::string_view ext;
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) ext = name.substr(dot);
  const bool plain = ext.size() >= 2 && ext.size() <= 17 &&
                     std::all_of(ext.begin() + 1, ext.end(), [](char ch) {
                       return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
                     });
  return fmt::format("{}_{}_{}{}", kind, report_id, nanos, plain ? ext : std::string_view());
}

void Register(router::Router& r, router::HandlerFunc adminFunc, const Env& env) {
  auto d = std::make_shared<const deps>(deps{env.q != nullptr ? env.q : &db::Q,
                                             env.clock != nullptr ? env.clock : &base::SystemClock(), env.dataDir,
                                             std::move(adminFunc)});
  auto g = r.Group("/feedback");
  // The four routes that take files keep 32 MiB of a body in memory and the
  // rest in a temporary file.
  auto uploads = g.WithOptions({.max_body_bytes = router::kUploadBodyBytes,
                                .memory_body_bytes = router::kUploadMemoryBytes});
  uploads.POST("/bug-report", user<handleFeedbackSubmission<BugReport>>(d));
  uploads.POST("/feature-request", user<handleFeedbackSubmission<FeatureRequest>>(d));
  g.GET("/bug-reports", admin<listReports<BugReport>>(d));
  g.GET("/feature-requests", admin<listReports<FeatureRequest>>(d));
  g.GET("/attachments/:id", user<getFeedbackAttachment>(d));
  g.Handle("HEAD", "/attachments/:id", user<getFeedbackAttachment>(d));
  g.PATCH("/bug-report/:id", admin<patchReport<BugReport>>(d));
  g.DELETE("/bug-report/:id", admin<deleteReport<BugReport>>(d));
  g.PATCH("/feature-request/:id", admin<patchReport<FeatureRequest>>(d));
  g.DELETE("/feature-request/:id", admin<deleteReport<FeatureRequest>>(d));
  uploads.POST("/bug-report/:id/attachments", admin<postReportAttachments<BugReport>>(d));
  uploads.POST("/feature-request/:id/attachments", admin<postReportAttachments<FeatureRequest>>(d));
  g.DELETE("/attachments/:id", admin<deleteFeedbackAttachment>(d));
}

}  // namespace orvalis::feedbackapi
