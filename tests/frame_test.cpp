// What every operation export shares: a null handle or null argument does nothing, and no text
// ever passes the response-buffer bound.
#include <gtest/gtest.h>

#include "support/client_fixture.h"
#include "support/guarded_list.h"
#include "support/operations.h"

namespace kestrow::test {
namespace {

// The reply {"ok": true} loses its space and becomes 11 bytes. That number is written out because
// some operations return no length, so their result cannot be used to read the buffer.
TEST_F(ClientTest, EveryOperationPostsItsBodyAndWritesTheReply) {
  ServerAnswers("{\"ok\": true}");
  for (const auto& operation : AllOperations()) {
    CanaryBuffer fresh;
    const int written = operation.call(client, fresh.data());
    EXPECT_EQ(server.LastRequest().body, operation.expectedBody) << operation.name;
    EXPECT_EQ(fresh.Text(11), R"({"ok":true})") << operation.name;
    EXPECT_TRUE(fresh.UntouchedFrom(11)) << operation.name;
    if (operation.returnsLength) {
      EXPECT_EQ(written, 11) << operation.name;
    }
    EXPECT_EQ(LastFailure(client), KESTROW_OK) << operation.name;
  }
}

// There is no client to ask for a failure code here, so the evidence is a zero length, an
// untouched buffer and no request at the server.
TEST_F(ClientTest, NullHandleDoesNothing) {
  for (const auto& operation : AllOperations()) {
    const int written = operation.call(nullptr, buffer.data());
    if (operation.returnsLength) {
      EXPECT_EQ(written, 0) << operation.name;
    }
  }
  EXPECT_TRUE(buffer.Untouched());
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(ClientTest, NullResponseBufferSendsNothing) {
  for (const auto& operation : AllOperations()) {
    const int written = operation.call(client, nullptr);
    if (operation.returnsLength) {
      EXPECT_EQ(written, 0) << operation.name;
    }
    EXPECT_EQ(LastFailure(client), KESTROW_INVALID_ARGUMENT) << operation.name;
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(ClientTest, NullTextsAndListsSendNothingAndWriteNothing) {
  // The count passed with this list is 2, so the null lies inside the range the call has to read,
  // after one valid entry.
  const char* const withNull[] = {"1", nullptr};
  // Each call has a single null argument and is otherwise usable, so that null alone explains the
  // refusal. ServerChat returns nothing; its wrapper supplies the 0, and LastFailure does the
  // checking for it.
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"raw text", [&] { return RawRequest(client, nullptr, buffer.data()); }},
      {"chat password", [&] { return SyncChat(client, buffer.data(), nullptr); }},
      {"password", [&] { return PlayerSyncRequest(client, buffer.data(), nullptr); }},
      {"announcement", [&] { return AnnounceRequest(client, buffer.data(), nullptr, "pw"); }},
      {"message", [&] { ServerChat(client, nullptr, buffer.data(), "pw"); return 0; }},
      {"new state", [&] { return StateChangeRequest(client, buffer.data(), "1", nullptr); }},
      {"live log password", [&] { return LiveLogRequest(client, 0, buffer.data(), nullptr); }},
      {"log name", [&] { return GetLogFileRequest(client, buffer.data(), nullptr, "pw"); }},
      {"delete name", [&] { return DeleteLogFileRequest(client, buffer.data(), nullptr, "pw"); }},
      {"id array", [&] { return KickPlayerRequest(client, buffer.data(), nullptr, 1, "pw"); }},
      {"null id", [&] { return BlacklistRequest(client, buffer.data(), withNull, 2, "pw"); }},
      {"item array", [&] { return ConfigSyncRequest(client, buffer.data(), nullptr, 2, "pw"); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(), 0) << name;
    EXPECT_EQ(LastFailure(client), KESTROW_INVALID_ARGUMENT) << name;
  }
  EXPECT_TRUE(buffer.Untouched());
  EXPECT_EQ(server.RequestCount(), 0u);
}

// A call reads the handle first, then the buffer and texts, then each list entry only when its
// turn comes. The lists here end where readable memory ends: one read too many faults.
TEST_F(ClientTest, ListEntriesAreReadOnlyWhenUsed) {
  // The counts of 1000 used below claim far more entries than exist, so reading on after the call
  // should have stopped would fault. `malformedThenNull` also shows which problem is met first.
  const GuardedList ids({"1", "2"}), malformedFirst({"{"}), malformedThenNull({"{", nullptr});
  using ListCall = int (*)(kestrow_client*, char*, const char* const*, int, const char*);
  for (const ListCall call : {BlacklistRequest, UnBlacklistRequest, KickPlayerRequest, ConfigSyncRequest}) {
    // These three calls lack the handle, the buffer and the password in turn. Each must return 0
    // without touching the list, whose first entry already cannot be read.
    EXPECT_EQ(call(nullptr, buffer.data(), ids.unreadable(), 1000, "pw"), 0);
    EXPECT_EQ(call(client, nullptr, ids.unreadable(), 1000, "pw"), 0);
    EXPECT_EQ(call(client, buffer.data(), ids.unreadable(), 1000, nullptr), 0);
  }
  EXPECT_TRUE(buffer.Untouched());
  for (const GuardedList* items : {&malformedFirst, &malformedThenNull}) {
    EXPECT_EQ(buffer.Text(ConfigSyncRequest(client, buffer.data(), items->entries(), 1000, "pw")),
              KESTROW_TEXT_INVALID_ITEM);
    // A bad request, not an invalid argument: the malformed first entry ended the call before the
    // null behind it was seen.
    EXPECT_EQ(LastFailure(client), KESTROW_BAD_REQUEST);
  }
  EXPECT_EQ(server.RequestCount(), 0u);
  ServerAnswers("{}");
  // Here the count matches the list, so both entries are read and nothing after them. The result,
  // 2, is the length of "{}" and not the number of ids.
  EXPECT_EQ(KickPlayerRequest(client, buffer.data(), ids.entries(), 2, "pw"), 2);
  EXPECT_EQ(server.LastRequest().body, R"({"Password":"pw","PlayerIDs":["1","2"],"RequestType":"KickPlayer"})");
}

// A null list is accepted when the count says that it is empty, though the same null with a
// positive count is refused. The two operations express emptiness differently: KickPlayer leaves
// PlayerIDs out, while ConfigSync sends "items":null.
TEST_F(ClientTest, CountOfZeroOrLessNeverReadsTheList) {
  ServerAnswers("{}");
  for (int count : {0, -1}) {
    KickPlayerRequest(client, buffer.data(), nullptr, count, "pw");
    EXPECT_EQ(server.LastRequest().body, R"({"Password":"pw","RequestType":"KickPlayer"})");
    ConfigSyncRequest(client, buffer.data(), nullptr, count, "pw");
    EXPECT_EQ(server.LastRequest().body,
              R"({"Password":"pw","RequestType":"ConfigSync","config_items":{"items":null}})");
  }
}

// The bound applies to every text: a reply, a failure text, the library's own texts.
TEST_F(ClientTest, ResponseBufferBoundIsNeverPassed) {
  const std::string reply = R"({"players":["alpha","bravo","charlie"]})";
  ServerAnswers(reply);
  const int length = static_cast<int>(reply.size());
  // The reply is 39 bytes and "Response too large" is 18. A bound of zero or less means no bound.
  // From 1 to 17 not even the short text fits, so nothing is written; from 18 to 38 it replaces
  // the reply; at 39 the reply fits exactly, with no byte reserved for a terminator.
  const std::vector<std::pair<int, std::string>> sweep = {
      {0, reply},          {-5, reply},
      {1, ""},             {17, ""},
      {18, "Response too large"}, {19, "Response too large"},
      {length - 1, "Response too large"}, {length, reply},
      {length + 1, reply},
  };
  for (const auto& [bound, expected] : sweep) {
    SetResponseBufferSize(client, bound);
    CanaryBuffer fresh;
    const int written = PingServer(client, fresh.data());
    EXPECT_EQ(fresh.Text(written), expected) << "bound " << bound;
    EXPECT_EQ(written, static_cast<int>(expected.size())) << "bound " << bound;
    EXPECT_TRUE(fresh.UntouchedFrom(written)) << "bound " << bound;
    // The failure code is the same whether the short text was written or there was no room for it,
    // so a host that gets an empty result can still learn the cause.
    EXPECT_EQ(LastFailure(client), expected == reply ? KESTROW_OK : KESTROW_TOO_LARGE) << bound;
  }

  const char* const badItem[] = {"{"};
  // The invalid-item text is 99 bytes, as the last call shows, so a bound of 98 is one too few and
  // the short text takes its place. Failure texts are replaced whole, as replies are, and not cut
  // to fit.
  SetResponseBufferSize(client, 98);
  EXPECT_EQ(buffer.Text(ConfigSyncRequest(client, buffer.data(), badItem, 1, "pw")), "Response too large");
  SetResponseBufferSize(client, 38);
  EXPECT_EQ(buffer.Text(GetLogFileRequest(client, buffer.data(), "\xFF", "pw")), "Response too large");
  SetResponseBufferSize(client, 99);
  EXPECT_EQ(ConfigSyncRequest(client, buffer.data(), badItem, 1, "pw"), 99);
}

}  // namespace
}  // namespace kestrow::test
