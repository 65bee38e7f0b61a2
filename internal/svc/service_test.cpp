/*
 * Plays the service manager's side in one thread: it binds a datagram socket, points NOTIFY_SOCKET
 * at it and reads back what the process reports.
 */
#include "internal/svc/service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace orvalis::svc {
namespace {

TEST(ServiceMode, ReportsReadinessToTheServiceManager) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(RunIfService("orvalis"));
  NotifyReady();  // no socket: nothing happens

  testutil::TempDir dir;
  std::string path = dir.Join("notify.sock");
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  EXPECT_TRUE(RunIfService("orvalis"));
  EXPECT_TRUE(ServiceRunning());
  NotifyReady();
  NotifyStopping();
  char buf[64] = {};
  // Both datagrams are already queued, and each recv takes exactly one. The lengths, 7 for
  // "READY=1" and 10 for "STOPPING=1", show that no terminator or newline is sent.
  ASSERT_EQ(recv(fd, buf, sizeof(buf) - 1, 0), 7);
  EXPECT_STREQ(buf, "READY=1");
  std::memset(buf, 0, sizeof(buf));
  ASSERT_EQ(recv(fd, buf, sizeof(buf) - 1, 0), 10);
  EXPECT_STREQ(buf, "STOPPING=1");
  close(fd);
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace orvalis::svc
