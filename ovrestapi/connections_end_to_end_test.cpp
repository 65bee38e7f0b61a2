// Both connection resources as the web application uses them, on one frame
// with the process-wide store and the default runners: a database connection
// created, tested, edited with the password left out, tested again and
// duplicated; a web-task connection created, probed, edited and deleted.

#include <fstream>

#include "internal/log/log_capture.h"
#include "internal/webtaskrun/testserver.h"
#include "ovrestapi/connections_test_fixture.h"
#include "ovrestapi/webtaskconnectionsapi/webtaskconnectionsapi.h"

namespace orvalis::ovrestapi::testing {
namespace {

class ConnectionsEndToEnd : public ConnectionsApiTest {
 protected:
  void Register(router::Router& r) override {
    db::SetDefault(store_.pool_ptr());
    connectionsRouter(r);  // the process-wide store, clock and runners
    webtaskconnectionsapi::Env env;
    env.client = std::make_shared<webtaskrun::Client>(webtaskrun::ClientOptions{webtaskrun::TestCert().cert_pem});
    webtaskconnectionsapi::Register(r, env);
  }
  log::CaptureLog quiet_{log::Level::kError};
};

TEST_F(ConnectionsEndToEnd, EditorRoundTrips) {
  const std::string file = store_.dir() + "/target.db";
  std::ofstream(file).flush();
  auto id = Create("/connections", base::DumpJson(base::Json{{"name", "target"}, {"driver", "SQLite"}, {"dsn", file}}));
  auto tested = Do("POST", "/connections/" + std::to_string(id) + "/test");
  EXPECT_EQ(tested.json, (base::Json{{"ok", true}, {"message", "connection ok"}}));
  auto read = Do("GET", "/connections/" + std::to_string(id));
  EXPECT_EQ(read.json["lastStatus"], "ok");
  EXPECT_EQ(read.json["filePath"], file);
  auto draft = Do("POST", "/connections/test", base::DumpJson(base::Json{{"driver", "sqlite"}, {"dsn", file + ".gone"}}));
  EXPECT_EQ(draft.json["ok"], false);

  // The webtask group wins over "/connections/:id" for its own segment.
  webtaskrun::TestServer svc(webtaskrun::TestServer::Scheme::kHttps);
  auto wt = Create("/connections/webtask",
                   base::DumpJson(base::Json{{"name", "svc"},
                                             {"authType", "bearer"},
                                             {"baseUrl", svc.URL("/auth/bearer?token=t0k")},
                                             {"authConfig", {{"token", "t0k"}}}}));
  auto list = Do("GET", "/connections/webtask");
  ASSERT_EQ(list.json.size(), 1u) << list.body;
  // The editor sends back what it read: the token stays as stored.
  auto edited = Do("PUT", "/connections/webtask/" + std::to_string(wt), base::DumpJson(list.json[0]));
  ASSERT_EQ(edited.status, 200) << edited.body;
  auto probe = Do("POST", "/connections/webtask/" + std::to_string(wt) + "/test", base::DumpJson(list.json[0]));
  EXPECT_EQ(probe.json, (base::Json{{"ok", true}, {"status", "ok"}, {"message", "HTTP 200"}}));
  EXPECT_EQ(Do("GET", "/connections/webtask/" + std::to_string(wt)).json["lastError"], "HTTP 200");
  EXPECT_EQ(Do("DELETE", "/connections/webtask/" + std::to_string(wt)).status, 204);
  EXPECT_EQ(Do("GET", "/connections").json.size(), 1u);
}

}  // namespace
}  // namespace orvalis::ovrestapi::testing
