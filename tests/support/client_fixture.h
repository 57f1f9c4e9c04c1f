// A test endpoint, a client handle pointed at it and a canary-filled response buffer.
#pragma once

#include <gtest/gtest.h>

#include "buffer.h"
#include "kestrow.h"
#include "test_server.h"

namespace kestrow::test {

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : client(MakeClient(server.url().c_str())) { SetResponseBufferSize(client, buffer.bound()); }
  ~ClientTest() override { FreeClient(client); }

  // Scripts the endpoint to answer every request with `body` (HTTP `status`).
  void ServerAnswers(std::string body, int status = 200) {
    server.Reply({status, std::move(body)});
  }

  TestServer server;
  kestrow_client* client;
  CanaryBuffer buffer;
};

}  // namespace kestrow::test
