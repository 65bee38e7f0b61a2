/*
 * Drives the status word through its setters and through the RPC table, checking both the word and
 * the events sent. The tests share the process-wide state, so order matters: the first expects the
 * initial word and must run before anything recomputes it. It clears its hooks at the end, and the
 * second installs its own setup source.
 */
#include "internal/serverruntime/server_status.h"

#include <gtest/gtest.h>

#include "internal/log/log_capture.h"
#include "internal/rpc/service_table.h"

namespace orvalis::serverruntime {
namespace {

TEST(ServerStatus, WordsAndEvents) {
  log::CaptureLog quiet(log::Level::kError);
  EXPECT_EQ(CurrentServerStatus(), kStartingUp);
  std::vector<std::string> sent;
  SetStatusBroadcaster([&](const std::string& event, const base::Json& data) -> base::Status {
    sent.push_back(event + " " + data.dump());
    return base::Ok();
  });
  // The source captures this variable by reference, so assigning to it changes what the next
  // recomputation sees.
  base::Result<bool> complete = false;
  SetSetupCompleteSource([&] { return complete; });

  struct Step {
    std::function<void()> act;
    ServerStatus want;
  } steps[] = {
      {[] { UpdateServerStatus(); }, kUninitialized},
      {[&] {
         complete = true;
         UpdateServerStatus();
       },
       kActive},
      {[] { SetSuspendServer(true); }, kSuspended},
      {[&] {
         // A failed setup check counts as incomplete, so lifting the suspension leads to
         // uninitialized although setup was complete two steps earlier.
         complete = base::Fail("store busy");
         SetSuspendServer(false);
       },
       kUninitialized},
  };
  for (auto& s : steps) {
    s.act();
    EXPECT_EQ(CurrentServerStatus(), s.want);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"serverStatus \"uninitialized\"", "serverStatus \"active\"",
                                            "serverStatus \"suspended\"", "serverStatus \"uninitialized\""}));
  // Both hooks refer to locals of this test and would dangle in the next one if they stayed
  // installed.
  SetStatusBroadcaster(nullptr);
  SetSetupCompleteSource(nullptr);
}

TEST(ServerStatus, ControlMethods) {
  RegisterServerService();
  SetSetupCompleteSource([] { return base::Result<bool>(true); });
  ASSERT_TRUE(rpc::Services().Call("Server.SetSuspendServer", base::Json(true)).has_value());
  EXPECT_EQ(*rpc::Services().Call("Server.GetStatus", base::Json::object()), base::Json("suspended"));
  ASSERT_TRUE(rpc::Services().Call("Server.SetSuspendServer", base::Json(false)).has_value());
  EXPECT_EQ(*rpc::Services().Call("Server.GetStatus", base::Json::object()), base::Json("active"));
  EXPECT_FALSE(rpc::Services().Call("Server.SetSuspendServer", base::Json("yes")).has_value());
}

}  // namespace
}  // namespace orvalis::serverruntime
