#pragma once
// Test fixture: a frame listening on loopback ports chosen by the system,
// plain and TLS, with short time-outs.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "restframe/http_server.h"
#include "restframe/testclient.h"
#include "restframe/tls_files.h"

namespace orvalis::restframe {

inline FrameOptions ShortLimits() {
  FrameOptions o;
  o.io_threads = 2;
  o.worker_threads = 8;
  o.limits.header_timeout = std::chrono::milliseconds(400);
  o.limits.idle_timeout = std::chrono::milliseconds(600);
  return o;
}

struct LoopbackFrame {
  explicit LoopbackFrame(FrameOptions options = ShortLimits()) : frame(std::make_unique<HttpFrame>(options)) {}

  // Starts a plain and a TLS listener on free ports.
  void Start() {
    auto pair = generateSelfSignedCertFiles(dir.Join("c.pem"), dir.Join("k.pem"));
    ASSERT_TRUE(pair) << pair.error().message();
    frame->SetListeningAddresses({"127.0.0.1:0"});
    frame->SetHTTPSListeningAddresses({"127.0.0.1:0"});
    ASSERT_TRUE(frame->StartHttpServer());
    ASSERT_TRUE(frame->StartHttpsServer(pair->cert, pair->key, false));
    http_port = frame->HttpPorts().at(0);
    https_port = frame->HttpsPorts().at(0);
  }
  std::uint16_t Port(bool tls) const { return tls ? https_port : http_port; }

  testutil::TempDir dir;
  std::unique_ptr<HttpFrame> frame;
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
};

}  // namespace orvalis::restframe
