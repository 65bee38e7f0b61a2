/*
 * Tests the service table with one shared set of handlers that echo, fail or throw. Two
 * table-driven tests pin the exact error texts of calls and registrations, one covers the
 * process-wide table and its logging, and the last runs calls and registrations side by side.
 * Apart from the process-wide case, each test builds its own table, so names can be reused.
 */
#include "internal/rpc/service_table.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/log/log_capture.h"

namespace orvalis::rpc {
namespace {

using base::Json;

// Covers the ways a handler can end: a reply, a returned error, a JSON library exception (Throw
// needs an argument without the key "missing") and a plain runtime_error.
Methods EchoService() {
  return {
      {"Echo", [](const Json& arg) -> base::Result<Json> { return arg; }},
      {"Fail", [](const Json&) -> base::Result<Json> { return base::Fail("no such agent"); }},
      {"Throw", [](const Json& arg) -> base::Result<Json> { return Json(arg.at("missing").get<int>()); }},
      {"Boom", [](const Json&) -> base::Result<Json> { throw std::runtime_error("boom"); }},
  };
}

// An error that a handler returns passes through unchanged, as "no such agent" does, while a
// thrown one gains the prefix "rpc: Server.Boom: ".
TEST(ServiceTable, CallsReachTheNamedMethodOrFailWithAClearText) {
  ServiceTable table;
  ASSERT_TRUE(table.Register("Server", EchoService()));
  struct Case {
    const char* method;
    Json arg;
    const char* want_error;  // nullptr: the reply equals arg
  } cases[] = {
      {"Server.Echo", Json{{"uuid", "a-1"}, {"version", "1.2"}}, nullptr},
      {"Server.Echo", Json::object(), nullptr},
      {"Server.Fail", Json::object(), "no such agent"},
      {"Server.Missing", Json::object(), "rpc: can't find method Server.Missing"},
      {"Nobody.Echo", Json::object(), "rpc: can't find service Nobody.Echo"},
      {"ServerEcho", Json::object(), "rpc: service/method request ill-formed: ServerEcho"},
      {"Server.Boom", Json::object(), "rpc: Server.Boom: boom"},
  };
  for (const auto& c : cases) {
    auto reply = table.Call(c.method, c.arg);
    if (c.want_error == nullptr) {
      ASSERT_TRUE(reply) << c.method << ": " << reply.error().message();
      EXPECT_EQ(*reply, c.arg) << c.method;
    } else {
      ASSERT_FALSE(reply) << c.method;
      EXPECT_EQ(reply.error().message(), c.want_error);
    }
  }
  // A library exception from a bad argument is an error reply, not a crash.
  auto thrown = table.Call("Server.Throw", Json::object());
  ASSERT_FALSE(thrown);
  // Only the prefix is compared, because the rest is the JSON library's own wording.
  EXPECT_TRUE(thrown.error().message().starts_with("rpc: Server.Throw: ")) << thrown.error().message();
}

TEST(ServiceTable, RegistrationRefusesBadOrDuplicateServices) {
  ServiceTable table;
  ASSERT_TRUE(table.Register("Server", EchoService()));
  struct Case {
    const char* name;
    Methods methods;
    const char* want;
  } cases[] = {
      {"Server", EchoService(), "rpc: service already defined: Server"},
      {"", EchoService(), "rpc: no service name"},
      {"Sys.Data", EchoService(), "rpc: service name Sys.Data holds a dot"},
      {"Empty", {}, "rpc: service Empty has no methods"},
      {"NoHandler", {{"Get", Method{}}}, "rpc: service NoHandler has a method without a name or handler"},
  };
  for (auto& c : cases) {
    // The handlers are moved out of the case, which is why the loop takes it by non-const
    // reference.
    auto st = table.Register(c.name, std::move(c.methods));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // The first registration is untouched by the refused second one.
  EXPECT_TRUE(table.Call("Server.Echo", Json::object()));
  EXPECT_FALSE(table.Call("Empty.Get", Json::object()));
}

// The process table outlives this test and has no way to remove a service, so the name must be one
// that no other test in the binary registers.
TEST(ServiceTable, RegisterNameUsesTheProcessTableAndLogsFailures) {
  log::CaptureLog capture;
  ASSERT_TRUE(RegisterName("RegisterNameTestService", EchoService()));
  EXPECT_TRUE(Services().Call("RegisterNameTestService.Echo", Json::object()));
  // A successful registration must log nothing; this also makes the single message expected below
  // the failure's own.
  EXPECT_TRUE(capture.lines().empty());

  ASSERT_FALSE(RegisterName("RegisterNameTestService", EchoService()));
  ASSERT_EQ(capture.messages(), std::vector<std::string>{"rpc register name"});
  EXPECT_TRUE(capture.Contains("level=ERROR")) << capture.lines()[0];
  EXPECT_TRUE(capture.Contains("rpc: service already defined: RegisterNameTestService")) << capture.lines()[0];
}

// Four threads make 200 calls each while the first also adds S0 to S199, so lookups overlap with
// inserts into the same map.
TEST(ServiceTable, ConcurrentCallsAndRegistrations) {
  ServiceTable table;
  ASSERT_TRUE(table.Register("Server", EchoService()));
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (!table.Call("Server.Echo", Json(i))) ++failures;
        if (t == 0) (void)table.Register("S" + std::to_string(i), EchoService());
      }
    });
  }
  // Destroying a jthread joins it, so all calls and registrations are done before the counter and
  // the table are read.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(table.Call("S199.Echo", Json::object()));
}

}  // namespace
}  // namespace orvalis::rpc
