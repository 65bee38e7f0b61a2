/*
 * Tests the syntax check through the validate route and, where threads or short limits are needed,
 * by calling shellSyntaxCheck directly. The fixture redirects TMPDIR to its own folder, so each
 * test can end by listing that folder and expecting no script file. Real shells give the
 * diagnostics; a fake one that sleeps stands in for a shell that hangs.
 */
#include "ovrestapi/shellactionsapi/syntax_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/text.h"
#include "ovrestapi/actionsapi/actions_test_fixture.h"
#include "ovrestapi/shellactionsapi/shellactionsapi.h"
#include "restframe/testclient.h"

namespace orvalis::shellactionsapi {
namespace {

using actionsapi::testing::Answer;

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks run with the system temporary folder pointed at a folder of the
// test's own, so that any script file left behind is seen.
class ShellCheckTest : public actionsapi::testing::ActionRoutesTest {
 protected:
  // The old TMPDIR is copied into a string because setenv may invalidate the pointer getenv
  // returned. The variable belongs to the whole process and is put back by the destructor.
  ShellCheckTest()
      : ActionRoutesTest([](router::Router& r, db::Query* q, const base::Clock* clock) { Register(r, {q, clock}); }) {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  ~ShellCheckTest() override {
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      // TMPDIR was not set before; setting it to an empty string would not be the same as removing
      // it.
      unsetenv("TMPDIR");
    }
  }

  std::vector<std::string> LeftInTemp() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) names.push_back(e.path().filename());
    return names;
  }
  // Goes over HTTP, so the handler's JSON parsing and its treatment of the path are tested along
  // with the check.
  Answer Check(const std::string& shell, const std::string& script) {
    return Do("POST", "/shell/actions/validate",
              base::Json{{"shellPath", shell}, {"scriptText", script}}.dump());
  }

  testutil::TempDir tmp_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(ShellCheckTest, Outcomes) {
  // A sibling of the temporary folder, not an entry in it, so LeftInTemp() does not see it and it
  // needs its own test after the loop. Both the touch case and the perl case would create it if
  // their script ran.
  const std::string marker = tmp_.path() + "-perl-ran";
  struct Case {
    std::string name;
    std::string shell;
    std::string script;
    bool ok;
    std::string message;  // "ok", or a part of the message (lower case)
  };
  // A blank path has to be replaced before shellSyntaxCheck, which refuses an empty name.
  // "/no/such/bash" passes the name test, as its last element is "bash", and fails only when the
  // process is started.
  const Case cases[] = {
      {"blank path is /bin/sh", "  \t ", "if true; then echo yes; fi\n", true, "ok"},
      {"bare name on the search path", "bash", "for x in a b; do echo \"$x\"; done", true, "ok"},
      {"unterminated if", "/bin/sh", "if true; then\n  echo never\n", false, "syntax error"},
      {"bash diagnostic", " /bin/bash ", "echo $((", false, "unexpected"},
      {"empty script", "/bin/sh", "", true, "ok"},
      {"commands are not run", "sh", "touch " + marker + "\n", true, "ok"},
      {"missing interpreter", "/no/such/bash", "echo hi", false, "start /no/such/bash: no such file or directory"},
      {"interpreter whose -n executes",
       "perl", "BEGIN { open(my $f, '>', '" + marker + "'); print \"ran\\n\"; }\n", false,
       "syntax check supports only sh, bash, dash, ksh, mksh and zsh"},
      {"a shell name inside a longer path element", "/usr/bin/bashful", "echo", false,
       "syntax check supports only sh, bash, dash, ksh, mksh and zsh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Check(c.shell, c.script);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json["ok"], c.ok) << a.body;
    const std::string message = a.json["message"].get<std::string>();
    if (c.message == "ok") {
      EXPECT_EQ(message, "ok");
    } else {
      // Shells differ in capitals ("Syntax error" in dash, "syntax error" in bash), so the message
      // is lowered and the expected parts must be in lower case.
      EXPECT_THAT(base::ToLower(message), HasSubstr(c.message)) << message;
      EXPECT_EQ(message, base::TrimSpace(message));
    }
    EXPECT_THAT(LeftInTemp(), ::testing::IsEmpty());
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a check ran the script";

  // Cut-off JSON, a number where a string belongs, and an array instead of an object all get the
  // same answer.
  for (const std::string body : {R"({"shellPath":)", R"({"shellPath":5,"scriptText":"x"})", R"(["sh"])"}) {
    auto a = Do("POST", "/shell/actions/validate", body);
    EXPECT_EQ(a.body, R"({"code":"BadRequest","details":null,"message":"Invalid JSON"})") << body;
  }
  // Neither accepted nor refused checks may leave an entry in the activity log.
  EXPECT_TRUE(Activity().empty());
}

TEST_F(ShellCheckTest, ScriptFileHoldsTheTextAlone) {
  // The diagnostic names the file; its name follows the pattern and its
  // content is the script byte for byte (a trailing line without a newline
  // stays so: the error is on line 2).
  auto a = Check("sh", "echo 'a b'\nfi");
  ASSERT_EQ(a.json["ok"], false) << a.body;
  const std::string message = a.json["message"].get<std::string>();
  EXPECT_THAT(message, HasSubstr(tmp_.path() + "/ov-script-"));
  EXPECT_THAT(message, HasSubstr(".sh: 2: "));
}

TEST_F(ShellCheckTest, ConcurrentChecksKeepTheirOwnFiles) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element without a lock and
  // nothing is reallocated.
  std::vector<std::string> failures(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const bool good = i % 2 == 0;
      // Even numbers get a valid script and odd ones a broken second line, so reading another
      // thread's file can turn a verdict round.
      std::string script = "echo " + std::to_string(i) + (good ? "\n" : "\nif then\n");
      auto verdict = shellSyntaxCheck(base::Context::Background(), "/bin/sh", script);
      if (verdict.ok != good) failures[i] = verdict.message;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(failures[i], "") << i;
  EXPECT_THAT(LeftInTemp(), ::testing::IsEmpty());
}

TEST_F(ShellCheckTest, EndsWithItsContextOrItsOwnLimit) {
  // A shell that never finishes reading: the check ends with the request's
  // context or at its own limit, and the whole process group goes with it.
  const std::string slow = tmp_.path() + "/bin/sh";
  std::filesystem::create_directories(tmp_.path() + "/bin");
  // The name "sh" passes the interpreter test, and the script ignores "-n" and sleeps. The
  // temporary stream closes the file at the end of this statement; a file still open for writing
  // could not be executed. The unusual 31.25 is what the process search below looks for.
  std::ofstream(slow) << "#!/bin/sh\nsleep 31.25\n";
  std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
  struct Case {
    std::string name;
    std::chrono::milliseconds context, limit;
    std::string message;
  };
  // In each case one bound is 300 ms and the other far longer (10 s or 60 s), so the message shows
  // which of them ended the check.
  const Case cases[] = {
      {"request ends", std::chrono::milliseconds(300), std::chrono::milliseconds(kShellCheckLimit),
       "context deadline exceeded"},
      {"own limit", std::chrono::milliseconds(60000), std::chrono::milliseconds(300), "syntax check timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), c.context);
    auto start = std::chrono::steady_clock::now();
    auto verdict = shellSyntaxCheck(ctx, slow, "echo", c.limit);
    cancel();
    EXPECT_FALSE(verdict.ok);
    EXPECT_EQ(verdict.message, c.message);
    // Five seconds is well below both the 10 s default limit and the 31.25 s sleep, so neither of
    // those can be what ended the check.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The group is killed when the check ends; its processes leave /proc a
    // moment later, once they are reaped.
    for (int i = 0; i < 100 && testutil::ProcessesWith("31.25") > 0; ++i) {
      // Waits at most 100 times 20 ms, about 2 s.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(testutil::ProcessesWith("31.25"), 0);
  }
  // The fake shell's folder is the test's own and would otherwise count as a leftover.
  std::filesystem::remove_all(tmp_.path() + "/bin");
  EXPECT_THAT(LeftInTemp(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace orvalis::shellactionsapi
