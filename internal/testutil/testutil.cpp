/*
 * Gives tests a scratch directory, a free port, process counts, threads with a chosen stack size
 * and simple benchmark figures. The helpers stand alone, and only FreePort keeps state between
 * calls, its random generator. TempDir throws when it cannot create its directory, while
 * RunWithStack reports setup trouble through gtest assertions, which return from it early.
 */
#include "internal/testutil/testutil.h"

#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include <stdexcept>

namespace orvalis::testutil {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvalis-test-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so path_ may only be taken from the buffer
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its own rights on the directory; without them remove_all could not
  // empty it. The error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

int ProcessesWith(const std::string& marker) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(marker) != std::string::npos) ++count;
  }
  return count;
}

std::uint16_t FreePort() {
  static std::mt19937 random(std::random_device{}());
  for (;;) {
    auto port = static_cast<std::uint16_t>(20000 + random() % 12000);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return port;
  }
}

bool ServicesRequired() {
  const char* v = std::getenv("ORVALIS_TEST_REQUIRE_SERVICES");
  return v != nullptr && std::string(v) == "1";
}

void RunWithStack(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // Passing the address of fn is enough because the join below keeps the caller, and so fn, alive
  // until the thread ends.
  int started = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(started, 0);
  pthread_join(thread, nullptr);
}

double ProcessCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Adding 0.5 before truncation rounds to the nearest index: four values with p = 0.5 give 1.5 +
  // 0.5 = 2, the third smallest.
  auto i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

}  // namespace orvalis::testutil
