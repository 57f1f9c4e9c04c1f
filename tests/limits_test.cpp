// What a handle refuses: URL schemes other than http and https, replies past their ceiling, a
// second thread while it is in a call, another process's connection; and what it keeps for the
// host: the reply refused as too large, the certificates it was told to trust.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/buffer.h"
#include "support/raw_server.h"
#include "support/test_server.h"
#include "kestrow.h"

namespace kestrow::test {
namespace {

// A reply a bound of 64 bytes refuses: its normalised text is 79 bytes, from a body with
// whitespace and members out of order.
constexpr const char* kSpacedReply = R"({ "b" : [1, 2, 3], "a" : "some text that makes it long enough", "c" : null })";
constexpr const char* kSpacedReplyNormalised = R"({"a":"some text that makes it long enough","b":[1,2,3],"c":null})";

TEST(KeptReply, CopyLastReplyGivesTheRefusedReplyWithoutAskingAgain) {
  TestServer server;
  server.Reply({200, kSpacedReply});
  kestrow_client* client = MakeClient(server.url().c_str());
  const std::string expected = kSpacedReplyNormalised;
  const int length = static_cast<int>(expected.size());
  SetResponseBufferSize(client, length - 1);
  CanaryBuffer buffer;
  EXPECT_EQ(buffer.Text(RawRequest(client, "{}", buffer.data())), KESTROW_TEXT_TOO_LARGE);
  EXPECT_EQ(LastFailure(client), KESTROW_TOO_LARGE);
  EXPECT_EQ(LastReplySize(client), length);

  CanaryBuffer copy;
  EXPECT_EQ(CopyLastReply(client, copy.data(), length - 1), 0);  // too small: nothing copied
  EXPECT_TRUE(copy.Untouched());
  EXPECT_EQ(CopyLastReply(client, nullptr, length), 0);
  EXPECT_EQ(copy.Text(CopyLastReply(client, copy.data(), length)), expected);
  EXPECT_TRUE(copy.UntouchedFrom(length));
  CanaryBuffer again;  // as often as the host likes, until the next call
  EXPECT_EQ(again.Text(CopyLastReply(client, again.data(), static_cast<int>(again.size()))), expected);
  EXPECT_EQ(server.RequestCount(), 1u);

  // The same bytes as a call without a bound writes.
  SetResponseBufferSize(client, 0);
  CanaryBuffer unbounded;
  EXPECT_EQ(unbounded.Text(RawRequest(client, "{}", unbounded.data())), expected);
  EXPECT_EQ(LastReplySize(client), length);
  // After a call that was not refused as too large there is nothing to copy.
  EXPECT_EQ(CopyLastReply(client, copy.data(), static_cast<int>(copy.size())), 0);
  EXPECT_EQ(CopyLastReply(nullptr, copy.data(), 100), 0);
  EXPECT_EQ(LastReplySize(nullptr), 0);
  FreeClient(client);
}

}  // namespace
}  // namespace kestrow::test
