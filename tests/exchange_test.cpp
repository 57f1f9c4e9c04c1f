// The request exchange as a host sees it: what goes on the wire, what comes back in the buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>
#if !defined(_WIN32)
#include <zlib.h>
#endif

#include "support/client_fixture.h"
#include "support/raw_server.h"

namespace kestrow::test {
namespace {

using std::chrono::steady_clock;

// Names are compared without regard to case, as HTTP header names are. Repeats are counted one by
// one, so a test can tell a header sent once from one sent twice or not at all.
std::size_t HeaderCount(const RecordedRequest& request, const std::string& name) {
  std::size_t count = 0;
  for (const auto& [key, value] : request.headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) ++count;
  }
  return count;
}

// Gives the first match only, and an empty string when there is none. A missing header and one
// with an empty value look the same here, so HeaderCount has to settle whether it was sent.
std::string Header(const RecordedRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

// Every call puts the same bytes on the wire, whatever the calls before it did: failed, got a
// reply that is not JSON, changed the transfer limit either way, posted a very large body.
TEST(Exchange, EveryCallSendsTheSameBytesWhateverCameBefore) {
  // The endpoint closes every connection after its answer, and says so: no call sends on a
  // connection the server has already closed.
  const std::string ok = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
  const std::string notJson = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6\r\n\r\n<html>";
  // 3 << 20 is 3,145,728, so with the two brackets and two quotes the body is 3,145,732 bytes of
  // valid JSON.
  const std::string large = "[\"" + std::string(3 << 20, 'x') + "\"]";
  struct Step {
    const char* after;
    std::function<void(kestrow_client*)> before;  // what the call before this one did
    // Empty means the server sends no reply text, which is how the "failed transfer" step gets its
    // failure. The steps that make no call of their own leave it empty too, and there it is not
    // used.
    std::string answer;                            // the server's answer to that call
  };
  // One client goes through all the steps in this order, so its state carries over: the limit of
  // 20000 set in the fourth step holds until the fifth sets 0, and the last step sets it again
  // before the large post and leaves it in place for the ping that follows.
  const std::vector<Step> steps = {
      {"the first call", [](kestrow_client*) {}, ""},
      {"a failed transfer", [](kestrow_client* c) { char r[64]; PingServer(c, r); }, ""},
      {"a reply that is not JSON", [](kestrow_client* c) { char r[64]; PingServer(c, r); }, notJson},
      {"a longer transfer limit", [](kestrow_client* c) { SetTimeout(c, 20000); }, ""},
      {"the default limit again", [](kestrow_client* c) { SetTimeout(c, 0); }, ""},
      {"a very large body",
       [&](kestrow_client* c) { char r[64]; SetTimeout(c, 20000); RawRequest(c, large.c_str(), r); }, ok},
  };
  // The handler reads this pointer at the moment it answers, so the test can change the reply
  // between calls without a new server. It is atomic because the handler may run beside the test's
  // own thread. It and the strings it points to are declared before the server and so outlive it.
  std::atomic<const std::string*> answer{&ok};
  RawServer server([&](int socket) { RawServer::Send(socket, *answer.load()); });
  kestrow_client* client = MakeClient(server.url().c_str());
  const std::string expected = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + server.url().substr(17, server.url().size() - 18) +
                               "\r\nAccept: */*\r\nContent-Type: application/json\r\nContent-Length: 28\r\n\r\n"
                               "{\"RequestType\":\"PingServer\"}";
  for (const auto& step : steps) {
    // The step's answer must be in place before its call is made, and the good one must be back
    // before the measured ping. Otherwise the ping would be checked against the wrong reply.
    answer = &step.answer;
    step.before(client);
    answer = &ok;
    CanaryBuffer buffer;
    SetResponseBufferSize(client, buffer.bound());
    EXPECT_EQ(buffer.Text(PingServer(client, buffer.data())), "{}") << "after " << step.after;
    // The ping has just returned, so the last recorded request is its own and not that of the step
    // before it.
    EXPECT_EQ(server.Requests().back(), expected) << "after " << step.after;
  }
  const std::string largeRequest = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   server.url().substr(17, server.url().size() - 18) +
                                   "\r\nAccept: */*\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(large.size()) + "\r\n\r\n" + large;
  // Both iterators of the search must come from one container, so the list is copied once. The
  // large request is looked for anywhere in it, since the ping of the same step came after.
  const auto requests = server.Requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), largeRequest), requests.end())
      << "the large body went out as given";
  FreeClient(client);
}

TEST_F(ClientTest, PostsTheTextWithTheJsonContentTypeOnly) {
  ServerAnswers("{}");
  // The return value is the number of bytes written, 2 for "{}". The test stops here on anything
  // else, as the checks below read the request this call should have made.
  ASSERT_EQ(PingServer(client, buffer.data()), 2);
  const RecordedRequest request = server.LastRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/admin");
  EXPECT_EQ(request.body, R"({"RequestType":"PingServer"})");
  EXPECT_EQ(HeaderCount(request, "Content-Type"), 1u);
  EXPECT_EQ(Header(request, "Content-Type"), "application/json");
  EXPECT_EQ(Header(request, "Content-Length"), "28");
  EXPECT_EQ(HeaderCount(request, "Expect"), 0u);
  EXPECT_EQ(HeaderCount(request, "Accept-Encoding"), 0u) << "no compression is asked for";
}

// A server may encode a reply the request did not ask to have encoded: gzip and deflate replies
// are decoded, and the request still names no encoding. (The Windows DLL's libcurl is built
// without zlib: there an encoded reply fails as a transfer.)
#if !defined(_WIN32)
TEST(Exchange, DecodesAReplyEncodedThoughNotAskedFor) {
  // The blanks and the order of the keys differ from the expected result, so a pass shows that the
  // decoded text was also normalised. The "identity" case sends the same text under a
  // Content-Encoding header but not encoded.
  const std::string body = R"({"b": 1, "a": [true, null]})";
  const struct {
    const char* coding;
    // Built with an explicit length: both encoded texts hold zero bytes, and a string made from
    // the bare literal would end at the first of them.
    std::string encoded;
  } cases[] = {
      {"gzip", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\x52\xb2\x52\x30\xd4\x51\x50\x4a"
                           "\x04\xd2\xd1\x25\x45\xa5\xa9\x3a\x0a\x79\xa5\x39\x39\xb1\xb5\x00\x91\x1f\xb9\x87\x1b"
                           "\x00\x00\x00",
                           45)},
      {"deflate", std::string("\x78\x9c\xab\x56\x4a\x52\xb2\x52\x30\xd4\x51\x50\x4a\x04\xd2\xd1\x25\x45\xa5\xa9"
                              "\x3a\x0a\x79\xa5\x39\x39\xb1\xb5\x00\x61\x8c\x07\xf4",
                              33)},
      {"identity", body},
  };
  for (const auto& c : cases) {
    const std::string answer =
        RawServer::Answer("200 OK", std::string("Content-Encoding: ") + c.coding + "\r\n", c.encoded);
    // A new server for each coding keeps the count of requests at 1 and makes index 0 this case's
    // request.
    RawServer server([&](int socket) { RawServer::Send(socket, answer); });
    kestrow_client* client = MakeClient(server.url().c_str());
    SetTimeout(client, 20000);
    CanaryBuffer buffer;
    SetResponseBufferSize(client, buffer.bound());
    EXPECT_EQ(buffer.Text(PingServer(client, buffer.data())), R"({"a":[true,null],"b":1})") << c.coding;
    EXPECT_EQ(LastFailure(client), KESTROW_OK) << c.coding << ": " << LastErrorText(client);
    ASSERT_EQ(server.Requests().size(), 1u) << c.coding;
    EXPECT_EQ(server.Requests()[0].find("Accept-Encoding"), std::string::npos) << c.coding;
    FreeClient(client);
  }
}

// Adding 16 to the window bits of 15 makes zlib write a gzip wrapper instead of its own. Failures
// are reported through EXPECT, so the function still returns a string after one.
std::string Gzipped(const std::string& text) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the largest size the output can reach with the settings just made, so it
  // has to follow deflateInit2. With that much room a single deflate call with Z_FINISH can reach
  // Z_STREAM_END, and the string is then cut to the bytes produced.
  std::string compressed(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
  stream.avail_out = static_cast<uInt>(compressed.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  compressed.resize(stream.total_out);
  deflateEnd(&stream);
  return compressed;
}

// A long encoded reply: its Content-Length counts the encoded bytes, a small part of the reply,
// and nothing may be sized from it.
TEST(Exchange, DecodesALongReplyWhoseLengthCountsTheEncodedBytes) {
  // A live log of 20 MB: its normalised text grows past the sizes at which it is mapped and
  // advised to take huge pages, as it is read while it arrives.
  std::string lines = R"({"Lines": [)";
  // Declared outside the loop because the final count is also written as "NextIndex" after the
  // last line.
  int count = 0;
  for (; lines.size() < std::size_t{20} * 1000 * 1000; ++count) {
    lines += (count > 0 ? ", " : "") + std::string(R"("2026-12-22 12:10:10 [info] player )") + std::to_string(count) +
             " joined the game on map " + std::to_string(count % 7) + R"(")";
  }
  lines += R"(], "NextIndex": )" + std::to_string(count) + "}";
  const std::string expected = nlohmann::json::parse(lines).dump();
  const std::string encoded = Gzipped(lines);
  // Guards the premise of the test: unless the encoded bytes are well below the text in number,
  // sizing from Content-Length could go unnoticed.
  ASSERT_LT(encoded.size(), lines.size() / 4);
  const std::string answer = RawServer::Answer("200 OK", "Content-Encoding: gzip\r\n", encoded);
  RawServer server([&](int socket) { RawServer::Send(socket, answer); });
  kestrow_client* client = MakeClient(server.url().c_str());
  SetTimeout(client, 60000);
  CanaryBuffer buffer(expected.size() + 64);
  SetResponseBufferSize(client, buffer.bound());
  const int written = PingServer(client, buffer.data());
  EXPECT_EQ(LastFailure(client), KESTROW_OK) << LastErrorText(client);
  // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both texts, each many
  // megabytes long.
  EXPECT_TRUE(buffer.Text(written) == expected) << "the reply is not the decoded one normalised";
  EXPECT_TRUE(buffer.UntouchedFrom(written));
  FreeClient(client);
}
#endif

TEST_F(ClientTest, PostsALargeBodyWithoutWaitingForAnInterimAnswer) {
  ServerAnswers("[]");
  const std::string large = "[\"" + std::string(3 << 20, 'x') + "\"]";
  // A slow machine or an emulated one may need more than a second for 3 MB; the Expect header
  // below shows the interim wait either way.
  SetTimeout(client, 20000);
  // On failure the first 20 bytes are shown, the length of "Connection Timed Out", so a transfer
  // that ran out of time can be read from the message.
  ASSERT_EQ(RawRequest(client, large.c_str(), buffer.data()), 2) << buffer.Text(20);
  EXPECT_EQ(server.LastRequest().body, large);
  // libcurl adds "Expect: 100-continue" to large posts by itself unless told not to. The 28-byte
  // ping is too small to bring that out, so it is checked again with this body.
  EXPECT_EQ(HeaderCount(server.LastRequest(), "Expect"), 0u);
}

struct ReplyCase {
  const char* name;
  int status;
  // A std::string and not a C string, so that a case can carry a zero byte: "{}\0x" is given with
  // its length of 4 and reaches the server whole.
  std::string body;
  std::string written;
};

TEST_F(ClientTest, WritesTheReplyNormalisedOrTheInvalidReplyText) {
  const std::string invalid = KESTROW_TEXT_INVALID_REPLY;
  // The status plays no part in what is expected: a 500 with JSON is normalised like a 200, and a
  // 200 without valid JSON gets the same text as the 502. The nested case is balanced, so only its
  // 100,000 levels can get it refused, and 1e999 is well formed but too large for a double.
  const std::vector<ReplyCase> cases = {
      {"spaces and order", 200, "{\"b\": 1, \"a\": [true, null]}", R"({"a":[true,null],"b":1})"},
      {"newlines", 200, "{\n  \"z\" : 0,\n  \"y\" : \"v\"\n}\n", R"({"y":"v","z":0})"},
      {"bare scalar", 200, "true", "true"},
      {"byte-order mark", 200, "\xEF\xBB\xBF[1, 2]", "[1,2]"},
      {"unicode escape", 200, R"({"n":"Caf\u00e9"})", "{\"n\":\"Caf\xC3\xA9\"}"},
      {"HTTP error with JSON body", 500, "{\"error\": \"boom\"}", R"({"error":"boom"})"},
      {"empty body", 200, "", invalid},
      {"HTML error page", 502, "<html>bad gateway</html>", invalid},
      {"trailing junk", 200, "{} x", invalid},
      {"zero byte", 200, std::string("{}\0x", 4), invalid},
      {"number out of range", 200, "[1e999]", invalid},
      {"nested too deep", 200, std::string(100000, '[') + std::string(100000, ']'), invalid},
  };
  for (const auto& c : cases) {
    // A fresh buffer for each case, so that UntouchedFrom sees what this call wrote and nothing
    // left by a longer reply before it.
    CanaryBuffer fresh;
    server.Reply({c.status, c.body});
    const int written = RawRequest(client, "{}", fresh.data());
    EXPECT_EQ(fresh.Text(written), c.written) << c.name;
    // The length is in bytes, not characters: the unicode case is 12 characters but returns 13, as
    // the accented letter takes two bytes in UTF-8.
    EXPECT_EQ(written, static_cast<int>(c.written.size())) << c.name;
    EXPECT_TRUE(fresh.UntouchedFrom(written)) << c.name;
  }
}

// The long reply comes first and the short one goes into a new buffer, so any leftover text found
// there could only have come from the client.
TEST_F(ClientTest, SecondCallHoldsOnlyTheSecondReply) {
  ServerAnswers(R"({"first":"a much longer reply than the second"})");
  RawRequest(client, "{}", buffer.data());
  ServerAnswers("[2]");
  CanaryBuffer second;
  const int written = RawRequest(client, "{}", second.data());
  EXPECT_EQ(second.Text(written), "[2]");
  EXPECT_TRUE(second.UntouchedFrom(written));
}

TEST_F(ClientTest, RawRequestPostsTheHostTextUnchanged) {
  ServerAnswers("{}");
  // Normalising is for replies only: the blanks and the key order of the third text must arrive as
  // given, and so must the last one, which is not valid UTF-8.
  for (const std::string text : {"", "not json at all", "{\"b\": 2, \"a\": 1}", "\xFF\xFE"}) {
    RawRequest(client, text.c_str(), buffer.data());
    EXPECT_EQ(server.LastRequest().body, text);
  }
}

TEST(TransferFailure, EndpointThatWaitsTimesOutWithinTheLimit) {
  TestServer slow;
  // The answer is held back for 3000 ms and the call must return in under 2500 ms, so the test
  // passes only if the client gives up by itself. No limit is set here, which makes this a test of
  // the default one.
  slow.Reply({200, "{}", std::chrono::milliseconds(3000)});
  kestrow_client* client = MakeClient(slow.url().c_str());
  CanaryBuffer buffer;
  SetResponseBufferSize(client, buffer.bound());
  const auto start = steady_clock::now();
  const int written = PingServer(client, buffer.data());
  const auto elapsed = steady_clock::now() - start;
  EXPECT_EQ(buffer.Text(written), KESTROW_TEXT_TIMED_OUT);
  EXPECT_TRUE(buffer.UntouchedFrom(20));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
  FreeClient(client);
}

// The server is destroyed as the function returns, after its port has been read, which leaves a
// port number that was valid a moment ago with its listener gone.
int ClosedPort() {
  TestServer gone;
  return gone.port();
}

// (A name that does not resolve: Diagnostics.AnUnresolvableNameIsReportedAsNotResolved, which runs
// only where name lookups stay on the machine.)
TEST(TransferFailure, EveryTransferFailureReadsConnectionTimedOut) {
  const std::vector<std::string> urls = {
      "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/",  // refused
      "",                                                         // empty
      "not a url",                                                // unusable
      "gopher0://127.0.0.1/",                                     // unsupported scheme
  };
  for (const auto& url : urls) {
    kestrow_client* client = MakeClient(url.c_str());
    // A URL that cannot be used still gives a handle, even an empty one, and the failure shows
    // only when a call is made. Only a null URL is refused at creation.
    ASSERT_NE(client, nullptr) << url;
    CanaryBuffer buffer;
    SetResponseBufferSize(client, buffer.bound());
    const int written = PingServer(client, buffer.data());
    // The number and the text are written out here instead of taken from the header's constant, so
    // a change to that constant fails the test.
    EXPECT_EQ(written, 20) << url;
    EXPECT_EQ(buffer.Text(written), "Connection Timed Out") << url;
    EXPECT_TRUE(buffer.UntouchedFrom(20)) << url;
    FreeClient(client);
  }
}

TEST(ClientHandle, CopiesTheUrlAndKeepsHandlesIndependent) {
  TestServer first, second;
  first.Reply({200, "[1]"});
  second.Reply({200, "[2]"});
  std::string url = first.url();
  kestrow_client* one = MakeClient(url.c_str());
  // Done before the first request: a handle that kept only the pointer would now try to reach a
  // row of x's.
  std::fill(url.begin(), url.end(), 'x');  // the host reuses its text at once
  kestrow_client* two = MakeClient(second.url().c_str());
  CanaryBuffer a, b;
  const int fromOne = PingServer(one, a.data());
  const int fromTwo = PingServer(two, b.data());
  EXPECT_EQ(a.Text(fromOne), "[1]");
  EXPECT_EQ(b.Text(fromTwo), "[2]");
  EXPECT_EQ(first.RequestCount(), 1u);
  EXPECT_EQ(second.RequestCount(), 1u);
  FreeClient(one);
  FreeClient(two);
}

// The last two calls have nothing to compare; they pass by returning.
TEST(ClientHandle, NullUrlGivesNoHandleAndFreeingNullDoesNothing) {
  EXPECT_EQ(MakeClient(nullptr), nullptr);
  FreeClient(nullptr);
  SetResponseBufferSize(nullptr, 10);
}

TEST(SampleExports, DoNothingButExist) {
  EXPECT_EQ(fnKestrow(), 42);
  EXPECT_EQ(nKestrow, 0);
  CKestrow a, b;
  // Both assignments must return the object on the left, which comparing addresses shows.
  EXPECT_EQ(&(a = b), &a);
  EXPECT_EQ(&(a = std::move(b)), &a);
}

struct ChatCase {
  const char* name;
  std::string password;
  std::string body;
};

TEST_F(ClientTest, SyncChatEscapesThePasswordByHand) {
  ServerAnswers("{}");
  // Ends just inside the opening quote of the password, so each case adds the escaped password and
  // the closing quote and brace. The blank after the comma is part of the expected bytes.
  const std::string prefix = R"({"RequestType":"ChatSync", "Password":")";
  const std::vector<ChatCase> cases = {
      {"empty", "", prefix + "\"}"},
      {"quote and backslash", "a\"b\\c", prefix + "a\\\"b\\\\c\"}"},
      {"tab and newline", "a\tb\n", prefix + "a\\tb\\n\"}"},
      {"other control byte", "\x01\x1f", prefix + "\\u0001\\u001f\"}"},
      {"DEL and UTF-8", "\x7f\xC3\xA9", prefix + "\x7f\xC3\xA9\"}"},
      {"invalid UTF-8 passed through", "\xFF\x80", prefix + "\xFF\x80\"}"},
  };
  for (const auto& c : cases) {
    SyncChat(client, buffer.data(), c.password.c_str());
    EXPECT_EQ(server.LastRequest().body, c.body) << c.name;
  }
}

}  // namespace
}  // namespace kestrow::test
