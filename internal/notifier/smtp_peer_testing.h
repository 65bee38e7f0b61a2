#pragma once
// For tests: Debian's aiosmtpd behind the tests' peer script on a free
// loopback port (user "alerts", password "pa55 word"), recording every
// message it accepts. Tests that use it start with ORVALIS_REQUIRE_AIOSMTPD().

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/testutil/testutil.h"

namespace orvalis::notifier::testing {

struct Message {
  std::string from;
  std::vector<std::string> rcpt;
  std::string data;
};

class SmtpPeer {
 public:
  struct Options {
    std::string mode = "plain";  // plain, starttls, ssl
    std::string auth = "PLAIN,LOGIN,CRAM-MD5";
    std::string refuse;
    std::string cert_pem, key_pem;
  };
  explicit SmtpPeer(Options o) : port_(testutil::FreePort()) {
    std::string cmd = "/usr/bin/python3 " ORVALIS_NOTIFIER_TESTDATA "/smtp_peer.py --port " + std::to_string(port_) +
                      " --out " + dir_.Join("out.jsonl") + " --mode " + o.mode + " --auth " + o.auth;
    if (!o.refuse.empty()) cmd += " --refuse " + o.refuse;
    if (!o.cert_pem.empty()) {
      std::ofstream(dir_.Join("cert.pem")) << o.cert_pem;
      std::ofstream(dir_.Join("key.pem")) << o.key_pem;
      cmd += " --cert " + dir_.Join("cert.pem") + " --key " + dir_.Join("key.pem");
    }
    cmd += " > " + dir_.Join("ready") + " 2> " + dir_.Join("log");
    pipe_ = popen(cmd.c_str(), "w");  // closing its input stops it
    for (int i = 0; i < 500; ++i) {
      std::ifstream ready(dir_.Join("ready"));
      std::string word;
      if (ready >> word && word == "READY") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "SMTP peer did not start";
  }
  ~SmtpPeer() {
    if (pipe_ != nullptr) pclose(pipe_);
  }
  int port() const { return port_; }
  std::vector<Message> Messages() const {
    std::vector<Message> out;
    std::ifstream in(dir_.Join("out.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto j = base::ParseJson(line);
      if (!j) continue;
      Message m;
      m.from = (*j)["from"];
      m.rcpt = (*j)["rcpt"].get<std::vector<std::string>>();
      m.data = base::Base64Decode((*j)["data"].get<std::string>()).value_or("");
      out.push_back(std::move(m));
    }
    return out;
  }

 private:
  testutil::TempDir dir_;
  int port_;
  FILE* pipe_ = nullptr;
};

// The peer needs Debian's python3-aiosmtpd (scripts/packages/notify.txt).
#define ORVALIS_REQUIRE_AIOSMTPD()                                                                  \
  do {                                                                                            \
    if (std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") != 0) {             \
      if (::orvalis::testutil::ServicesRequired()) FAIL() << "python3-aiosmtpd is not installed"; \
      GTEST_SKIP() << "python3-aiosmtpd is not installed";                                      \
    }                                                                                             \
  } while (0)

}  // namespace orvalis::notifier::testing
