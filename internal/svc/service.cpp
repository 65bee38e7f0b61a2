/*
 * Tells systemd about this process's readiness and stopping, one datagram per call, sent to the
 * socket named in NOTIFY_SOCKET. Sending reads the variable each time and does not depend on the
 * flag that RunIfService stores for ServiceRunning.
 */
#include "internal/svc/service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace orvalis::svc {

namespace {

std::atomic<bool> service_running{false};

// One datagram in the service manager's notification protocol.
void Notify(const char* state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::size_t len = std::strlen(path);
  if (len >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Counts only the bytes of the name, not the whole struct: in an abstract address trailing zeros
  // would be part of the name and match no socket.
  socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  (void)sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), addr_len);
  close(fd);
}

}  // namespace

bool RunIfService(const std::string&) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  service_running = path != nullptr && *path != '\0';
  return service_running;
}

bool ServiceRunning() { return service_running; }

void NotifyReady() { Notify("READY=1"); }
void NotifyStopping() { Notify("STOPPING=1"); }

}  // namespace orvalis::svc
