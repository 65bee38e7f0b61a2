#pragma once
// Helpers for tests only: temporary directories and access to the real
// services that scripts/test.sh starts.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvalis::testutil {

// A fresh directory under the system's temp folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A TCP port nobody listens on right now, drawn below the kernel's
// ephemeral range so that parallel tests binding port 0 cannot take it
// between this check and the server's own bind.
std::uint16_t FreePort();

// How many processes of this machine have `marker` in their command line.
int ProcessesWith(const std::string& marker);

// True when the run asks every service-backed test to run (CI).
bool ServicesRequired();

// Runs `fn` on a thread of its own with a stack of `stack_bytes` and waits
// for it: recursion that a small stack cannot hold crashes the test instead
// of passing on the main thread's large stack.
void RunWithStack(std::size_t stack_bytes, const std::function<void()>& fn);

// Benchmarks: the user plus system CPU time of this process so far, in
// milliseconds, and the nearest-rank percentile `p` (0 to 1) of `values`
// (0 for none).
double ProcessCpuMs();
double Percentile(std::vector<double> values, double p);

}  // namespace orvalis::testutil

// Sets `var` to the environment variable `env`, or skips the test when it is
// missing (fails instead when services are required).
#define ORVALIS_REQUIRE_SERVICE(var, env)                                        \
  std::string var;                                                               \
  do {                                                                           \
    const char* value_ = std::getenv(env);                                       \
    if (value_ == nullptr || *value_ == '\0') {                                  \
      if (::orvalis::testutil::ServicesRequired()) FAIL() << env " is not set";  \
      GTEST_SKIP() << env " is not set; run scripts/test.sh to start services";  \
    }                                                                            \
    var = value_;                                                                \
  } while (0)
