// What a handle sets for each call (the body, the connection's freshness and age) is set on its
// session only when it differs from what the session holds, and the request text is written in
// room kept from the call before: every call must still post exactly its own request, whatever
// the calls before it posted, and after whatever put the session back to libcurl's defaults.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kestrow.h"
#include "support/operations.h"
#include "support/test_server.h"

namespace kestrow::test {
namespace {

// What a step does to the handle before its call: nothing, or something that resets the session
// (trusting a file of certificates, then the system's again), or a failed transfer.
struct Between {
  const char* name;
  std::function<void(kestrow_client*)> apply;
};

TEST(CallOptions, EveryCallPostsItsOwnBodyWhateverCameBefore) {
  TestServer server;
  server.Reply({200, "{}"});
  kestrow_client* client = MakeClient(server.url().c_str());
  const std::vector<Operation> operations = AllOperations();
  const std::string longText(5000, 'a');
  const Operation longAnnouncement{
      "a long announcement", [&](kestrow_client* c, char* r) { return AnnounceRequest(c, r, longText.c_str(), "pw"); },
      R"({"Announcement":")" + longText + R"(","Password":"pw","RequestType":"Announce"})"};
  const std::vector<Between> between = {
      {"nothing", [](kestrow_client*) {}},
      {"a session reset",
       [](kestrow_client* c) {
         SetCertificateAuthority(c, "/nonexistent/certificates.pem");
         char r[64];
         PingServer(c, r);  // over http the file is never read
         SetCertificateAuthority(c, nullptr);  // the next call puts the session back to its defaults
       }},
      {"a longer transfer limit", [](kestrow_client* c) { SetTimeout(c, 20000); }},
  };
  // Each operation after every other, longer and shorter texts in turn, so that the room and the
  // options set for one call meet every next one.
  std::vector<const Operation*> order;
  for (const Operation& operation : operations) {
    order.push_back(&operation);
    order.push_back(&longAnnouncement);
  }
  for (auto it = operations.rbegin(); it != operations.rend(); ++it) order.push_back(&*it);
  std::size_t step = 0;
  for (const Operation* operation : order) {
    const Between& before = between[step++ % between.size()];
    before.apply(client);
    const std::size_t requestsBefore = server.RequestCount();
    char response[256];
    operation->call(client, response);
    ASSERT_EQ(LastFailure(client), KESTROW_OK) << operation->name << " after " << before.name;
    ASSERT_EQ(server.RequestCount(), requestsBefore + 1) << operation->name << " went out once";
    const RecordedRequest request = server.LastRequest();
    EXPECT_EQ(request.method, "POST") << operation->name << " after " << before.name;
    EXPECT_EQ(request.body, operation->expectedBody) << operation->name << " after " << before.name;
  }
  FreeClient(client);
}

}  // namespace
}  // namespace kestrow::test
