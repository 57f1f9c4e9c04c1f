// What a handle refuses: URL schemes other than http and https, replies past their ceiling, a
// second thread while it is in a call, another process's connection; and what it keeps for the
// host: the reply refused as too large, the certificates it was told to trust.
#include <gtest/gtest.h>

#if defined(_WIN32)
#define PSAPI_VERSION 2
#include <windows.h>
#include <psapi.h>
#else
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/buffer.h"
#include "support/raw_server.h"
#include "support/test_server.h"
#include "kestrow.h"

namespace kestrow::test {
namespace {

using std::chrono::steady_clock;

std::string Http(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A 200 answer carrying `body` in chunks of 100,000 bytes (not a multiple of any buffer's size).
std::string Chunked(const std::string& body) {
  constexpr std::size_t kChunk = 100000;
  std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    const std::size_t length = std::min(kChunk, body.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", length);
    answer += size + body.substr(at, length) + "\r\n";
  }
  return answer + "0\r\n\r\n";
}

// A file on this machine that no call may read.
class LocalSecret {
 public:
  LocalSecret() : path_(std::filesystem::temp_directory_path() / ("kestrow-secret-" + std::to_string(Unique()) + ".json")) {
    std::ofstream(path_) << R"({"secret":"kestrow local file"})";
  }
  ~LocalSecret() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  std::string Url(const std::string& scheme) const { return scheme + "://" + Slashed(); }

 private:
  static long long Unique() { return steady_clock::now().time_since_epoch().count(); }
  // file:///tmp/x on Linux, file:///C:/... on Windows.
  std::string Slashed() const {
    const std::string path = path_.generic_string();
    return path.front() == '/' ? path : "/" + path;
  }
  std::filesystem::path path_;
};

// ---- URL schemes ---------------------------------------------------------------------------

TEST(UrlScheme, OnlyHttpAndHttpsAreUsed) {
  LocalSecret secret;
  RawServer listener([](int) {});  // records every connection made to it
  const std::string port = std::to_string(std::stoi(listener.url().substr(17)));
  const std::string at = "127.0.0.1:" + port;
  const struct {
    const char* scheme;
    std::string url;
  } cases[] = {
      {"file", secret.Url("file")},
      {"FiLe", secret.Url("FiLe")},
      {"gopher", "gopher://" + at + "/_SET%20owned%201%0D%0A"},
      {"dict", "dict://" + at + "/d:word"},
      {"ftp", "ftp://" + at + "/secret.json"},
      {"telnet", "telnet://" + at + "/"},
      {"ldap", "ldap://" + at + "/"},
      {"smtp", "smtp://" + at + "/"},
  };
  for (const auto& c : cases) {
    kestrow_client* client = MakeClient(c.url.c_str());
    SetTimeout(client, 20000);  // a slip would show as a connection, not a time-out
    CanaryBuffer buffer;
    SetResponseBufferSize(client, buffer.bound());
    const int written = PingServer(client, buffer.data());
    EXPECT_EQ(buffer.Text(written), KESTROW_TEXT_TIMED_OUT) << c.scheme;
    EXPECT_TRUE(buffer.UntouchedFrom(written)) << c.scheme;
    EXPECT_EQ(LastFailure(client), KESTROW_TRANSFER) << c.scheme;
    EXPECT_EQ(LastHttpStatus(client), 0) << c.scheme;
    std::string lowered = c.scheme;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char b) { return std::tolower(b); });
    const std::string errorText = LastErrorText(client);
    EXPECT_NE(errorText.find('"' + lowered + '"'), std::string::npos) << c.scheme << ": " << errorText;
    FreeClient(client);
  }
  EXPECT_EQ(listener.Connections(), 0) << "a refused scheme reached the listener";
}

// Redirects are not followed, so a redirect to a local file gives its own body, never the file.
TEST(UrlScheme, ARedirectToALocalFileIsNotFollowed) {
  LocalSecret secret;
  const std::string location = "Location: " + secret.Url("file") + "\r\n";
  const struct {
    const char* name;
    std::string answer;
    std::string written;
    kestrow_failure cause;
  } cases[] = {
      {"empty body", Http("302 Found", location, ""), KESTROW_TEXT_INVALID_REPLY, KESTROW_BAD_REPLY},
      {"JSON body", Http("301 Moved Permanently", location, "{\"moved\": true}"), "{\"moved\":true}", KESTROW_OK},
  };
  for (const auto& c : cases) {
    RawServer server([&](int socket) { RawServer::Send(socket, c.answer); });
    kestrow_client* client = MakeClient(server.url().c_str());
    SetTimeout(client, 20000);
    CanaryBuffer buffer;
    SetResponseBufferSize(client, buffer.bound());
    EXPECT_EQ(buffer.Text(PingServer(client, buffer.data())), c.written) << c.name;
    EXPECT_EQ(LastFailure(client), c.cause) << c.name;
    EXPECT_EQ(std::string(LastErrorText(client)).find("kestrow local file"), std::string::npos) << c.name;
    FreeClient(client);
  }
}

// ---- The reply kept for CopyLastReply ----------------------------------------------------

// Its normalised text is 64 bytes, from a body with whitespace and members out of order.
constexpr const char* kSpacedReply = R"({ "b" : [1, 2, 3], "a" : "some text that makes it long enough", "c" : null })";
constexpr const char* kSpacedReplyNormalised = R"({"a":"some text that makes it long enough","b":[1,2,3],"c":null})";

TEST(KeptReply, CopyLastReplyGivesTheRefusedReplyWithoutAskingAgain) {
  TestServer server;
  server.Reply({200, kSpacedReply});
  kestrow_client* client = MakeClient(server.url().c_str());
  SetTimeout(client, 20000);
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
  EXPECT_EQ(again.Text(CopyLastReply(client, again.data(), again.bound())), expected);
  EXPECT_EQ(server.RequestCount(), 1u);

  // The same bytes as a call without a bound writes.
  SetResponseBufferSize(client, 0);
  CanaryBuffer unbounded;
  EXPECT_EQ(unbounded.Text(RawRequest(client, "{}", unbounded.data())), expected);
  EXPECT_EQ(LastReplySize(client), length);
  // After a call that was not refused as too large there is nothing to copy.
  EXPECT_EQ(CopyLastReply(client, copy.data(), copy.bound()), 0);
  EXPECT_EQ(CopyLastReply(nullptr, copy.data(), 100), 0);
  EXPECT_EQ(LastReplySize(nullptr), 0);
  FreeClient(client);
}

// The kept reply lasts until the next call, whatever that call does; a call without a reply has
// a size of 0.
TEST(KeptReply, IsGoneAfterTheNextCall) {
  TestServer server;
  server.Reply({200, kSpacedReply});
  kestrow_client* client = MakeClient(server.url().c_str());
  SetTimeout(client, 20000);
  CanaryBuffer buffer;
  const struct {
    const char* name;
    std::function<void()> next;
    int keptSize;  // what LastReplySize and CopyLastReply give after it
  } cases[] = {
      {"a call refused for a NULL argument", [&] { RawRequest(client, nullptr, buffer.data()); }, 0},
      // Its 29-byte failure text is over the bound too: refused as too large, but no reply.
      {"a call that sends nothing", [&] { PlayerSyncRequest(client, buffer.data(), "\xFF"); }, 0},
      {"a call refused as too large again", [&] { RawRequest(client, "{}", buffer.data()); }, 64},
  };
  for (const auto& c : cases) {
    SetResponseBufferSize(client, 20);
    ASSERT_EQ(buffer.Text(RawRequest(client, "{}", buffer.data())), KESTROW_TEXT_TOO_LARGE) << c.name;
    c.next();
    EXPECT_EQ(LastReplySize(client), c.keptSize) << c.name;
    CanaryBuffer copy;
    EXPECT_EQ(CopyLastReply(client, copy.data(), copy.bound()), c.keptSize) << c.name;
  }
  // A bound below the too-large text's 18 bytes writes nothing; the reply is kept all the same.
  SetResponseBufferSize(client, 5);
  EXPECT_EQ(RawRequest(client, "{}", buffer.data()), 0);
  CanaryBuffer copy;
  EXPECT_EQ(copy.Text(CopyLastReply(client, copy.data(), copy.bound())), kSpacedReplyNormalised);
  // A failure text longer than the bound is no reply.
  kestrow_client* unreachable = MakeClient("http://127.0.0.1:1/");
  SetResponseBufferSize(unreachable, 10);
  EXPECT_EQ(PingServer(unreachable, buffer.data()), 0);
  EXPECT_EQ(LastFailure(unreachable), KESTROW_TOO_LARGE);
  EXPECT_EQ(LastReplySize(unreachable), 0);
  EXPECT_EQ(CopyLastReply(unreachable, copy.data(), copy.bound()), 0);
  FreeClient(unreachable);
  FreeClient(client);
}

// ---- The ceiling on one reply's bytes ----------------------------------------------------

#if !defined(_WIN32)
std::size_t HeapInUse() {
  const auto heap = mallinfo2();
  return heap.uordblks + heap.hblkhd;
}
// Resident memory, which counts the pages a reply's reserved room has taken.
std::size_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}
#elif defined(_WIN32)
// The process's committed private bytes, which count the heap as well as a reply's committed
// room.
std::size_t HeapInUse() { return 0; }
std::size_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  return K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) ? counters.PagefileUsage : 0;
}
#endif

// A server that answers with a JSON array that never ends: "[" and then whitespace, with no
// length announced, until the client goes. Counts the bytes it managed to send.
class EndlessServer {
 public:
  EndlessServer()
      : server_([this](int socket) {
          const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[";
          const std::string spaces(64 << 10, ' ');
          if (!RawServer::Send(socket, head)) return;
          while (RawServer::Send(socket, spaces)) sent_ += spaces.size();
        }) {}
  std::string url() const { return server_.url(); }
  std::size_t Sent() const { return sent_; }

 private:
  std::atomic<std::size_t> sent_{0};
  RawServer server_;
};

struct EndlessCall {
  int written;
  std::string text;
  std::chrono::milliseconds elapsed;
  std::size_t heapGrowth, residentGrowth;
};

EndlessCall CallAgainstEndlessReply(kestrow_client* client) {
  EXPECT_GT(ResidentBytes(), 0u) << "the process's memory cannot be measured";
  CanaryBuffer buffer;
  SetResponseBufferSize(client, buffer.bound());
  const std::size_t heap = HeapInUse(), resident = ResidentBytes();
  const auto start = steady_clock::now();
  const int written = PingServer(client, buffer.data());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start);
  const auto growth = [](std::size_t after, std::size_t before) { return after > before ? after - before : 0; };
  return {written, buffer.Text(written), elapsed, growth(HeapInUse(), heap), growth(ResidentBytes(), resident)};
}

TEST(ReplyLimit, AnEndlessReplyEndsAtTheCeilingAndLeavesNothingBehind) {
  EndlessServer server;
  kestrow_client* client = MakeClient(server.url().c_str());
  SetTimeout(client, 120000);  // only the ceiling can end this call in time
  constexpr long long kCeiling = 32ll << 20;
  SetReplyLimit(client, kCeiling);
  const EndlessCall call = CallAgainstEndlessReply(client);
  EXPECT_EQ(call.text, KESTROW_TEXT_INVALID_REPLY);
  EXPECT_EQ(LastFailure(client), KESTROW_REPLY_LIMIT);
  EXPECT_EQ(LastHttpStatus(client), 0);
  EXPECT_EQ(LastReplySize(client), 0);
  EXPECT_EQ(std::string(LastErrorText(client)),
            "the reply passed the ceiling of 33554432 bytes for one reply (SetReplyLimit); the transfer was ended there");
  EXPECT_LT(call.elapsed, std::chrono::seconds(60)) << "the time-out, not the ceiling, ended the call";
  EXPECT_LT(call.heapGrowth, std::size_t{1} << 20) << "the heap kept the reply";
  EXPECT_LT(call.residentGrowth, std::size_t{16} << 20) << "the process kept the reply's pages";
  std::printf("[ measured ] %lld-byte ceiling: %lld ms, heap +%zu bytes, resident +%zu bytes after the call\n",
              kCeiling, static_cast<long long>(call.elapsed.count()), call.heapGrowth, call.residentGrowth);
  // The handle works on for a reply within its ceiling.
  TestServer good;
  good.Reply({200, "[1, 2]"});
  kestrow_client* sameCeiling = MakeClient(good.url().c_str());
  SetReplyLimit(sameCeiling, 6);
  CanaryBuffer buffer;
  EXPECT_EQ(buffer.Text(PingServer(sameCeiling, buffer.data())), "[1,2]");
  SetReplyLimit(sameCeiling, 5);
  EXPECT_EQ(buffer.Text(PingServer(sameCeiling, buffer.data())), KESTROW_TEXT_INVALID_REPLY);
  EXPECT_EQ(LastFailure(sameCeiling), KESTROW_REPLY_LIMIT);
  SetReplyLimit(sameCeiling, 0);  // the default again
  EXPECT_EQ(buffer.Text(PingServer(sameCeiling, buffer.data())), "[1,2]");
  FreeClient(sameCeiling);
  FreeClient(client);
}

// Without SetReplyLimit the ceiling is 256 MiB, or four times the bound when that is more.
TEST(ReplyLimit, TheDefaultCeilingEndsAnEndlessReply) {
  EndlessServer server;
  kestrow_client* client = MakeClient(server.url().c_str());
  SetTimeout(client, 120000);
  const EndlessCall call = CallAgainstEndlessReply(client);
  EXPECT_EQ(call.text, KESTROW_TEXT_INVALID_REPLY);
  EXPECT_EQ(LastFailure(client), KESTROW_REPLY_LIMIT);
  EXPECT_EQ(std::string(LastErrorText(client)).substr(0, 50), "the reply passed the ceiling of 268435456 bytes fo");
  EXPECT_LT(call.elapsed, std::chrono::seconds(60));
  EXPECT_LT(call.residentGrowth, std::size_t{16} << 20);
  std::printf("[ measured ] default ceiling: %lld ms, heap +%zu bytes, resident +%zu bytes after the call\n",
              static_cast<long long>(call.elapsed.count()), call.heapGrowth, call.residentGrowth);
  // A bound of 80 MiB raises the ceiling to 320 MiB.
  SetResponseBufferSize(client, 80 << 20);
  CanaryBuffer buffer;
  PingServer(client, buffer.data());
  EXPECT_EQ(LastFailure(client), KESTROW_REPLY_LIMIT);
  EXPECT_EQ(std::string(LastErrorText(client)).substr(0, 50), "the reply passed the ceiling of 335544320 bytes fo");
  FreeClient(client);
}

// One answer of a server, and what a call that gets it must end with.
struct AnsweredCall {
  const char* name;
  std::string answer;  // the server's whole answer
  std::string text;    // what the call writes
  kestrow_failure cause;
  long long ceiling = 0;  // SetReplyLimit's for the call; 0: the default
};

// One handle calls a server that gives each case's answer in turn, into a buffer of
// `bufferBytes` under the bound `bound` (0: none): each call ends as its case says.
void ExpectEachAnswerInTurn(const std::vector<AnsweredCall>& cases, std::size_t bufferBytes, int bound) {
  std::atomic<const std::string*> answer{nullptr};
  RawServer server([&](int socket) { RawServer::Send(socket, *answer.load()); });
  kestrow_client* client = MakeClient(server.url().c_str());
  SetTimeout(client, 60000);
  std::vector<char> buffer(bufferBytes);
  SetResponseBufferSize(client, bound);
  for (const auto& c : cases) {
    answer = &c.answer;
    SetReplyLimit(client, c.ceiling);
    const int written = PingServer(client, buffer.data());
    EXPECT_EQ(LastFailure(client), c.cause) << c.name << ": " << LastErrorText(client);
    EXPECT_TRUE(std::string_view(buffer.data(), static_cast<std::size_t>(std::max(written, 0))) == c.text) << c.name;
  }
  FreeClient(client);
}

// A handle whose last reply was long receives the next one in larger pieces. Whatever the
// pieces, every reply is read whole however it is framed, and the ceiling holds to the byte: a
// reply of exactly the ceiling is read, one byte more is refused.
TEST(ReplyLimit, LongRepliesInTurnAreReadWholeAndTheCeilingHoldsToTheByte) {
  const std::string text(3 << 20, 'y');
  const std::string body = "{\"b\":\"" + text + "\",\"a\":1}";
  const std::string normalised = "{\"a\":1,\"b\":\"" + text + "\"}";
  const long long atCeiling = static_cast<long long>(body.size());
  const std::size_t bufferBytes = body.size() + 64;
  ExpectEachAnswerInTurn(
      {
          {"with its length", Http("200 OK", "", body), normalised, KESTROW_OK},
          {"chunked", Chunked(body), normalised, KESTROW_OK},
          {"to the connection's end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, normalised, KESTROW_OK},
          {"a short one between", Http("200 OK", "", "[1, 2]"), "[1,2]", KESTROW_OK},
          {"first after the short one", Http("200 OK", "", body), normalised, KESTROW_OK},
          {"exactly at the ceiling", Http("200 OK", "", body), normalised, KESTROW_OK, atCeiling},
          {"a byte past the ceiling", Http("200 OK", "", body + " "), KESTROW_TEXT_INVALID_REPLY, KESTROW_REPLY_LIMIT,
           atCeiling},
          {"chunked, exactly at the ceiling", Chunked(body), normalised, KESTROW_OK, atCeiling},
          {"chunked, a byte past the ceiling", Chunked(body + " "), KESTROW_TEXT_INVALID_REPLY, KESTROW_REPLY_LIMIT,
           atCeiling},
          {"with its length, after a refusal", Http("200 OK", "", body), normalised, KESTROW_OK},
      },
      bufferBytes, static_cast<int>(bufferBytes));
}

// A long reply is normalised while it arrives. However it is framed, whatever it ends with, the
// call gives what normalising it whole would: the same bytes, the JSON library's settling of what
// the fast reader leaves to it, or the invalid-reply text.
TEST(ReplyLimit, LongRepliesReadAsTheyArriveGiveWhatTheWholeReplyGives) {
  std::string body = "[", normalised = "[";
  for (int player = 0; body.size() < (6u << 20); ++player) {
    const std::string name = "\"player" + std::to_string(player) + (player % 7 == 0 ? "\\\"q\\\"" : "") + "\"";
    if (player > 0) {
      body += ", ";
      normalised += ',';
    }
    body += "{\"Ping\": " + std::to_string(player % 250) + ", \"Name\": " + name + "}";
    normalised += "{\"Name\":" + name + ",\"Ping\":" + std::to_string(player % 250) + "}";
  }
  ExpectEachAnswerInTurn(
      {
          {"with its length", Http("200 OK", "", body + "]"), normalised + "]", KESTROW_OK},
          {"chunked", Chunked(body + "]"), normalised + "]", KESTROW_OK},
          {"to the connection's end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body + "]", normalised + "]",
           KESTROW_OK},
          {"an integer past 64 bits at the end", Http("200 OK", "", body + ", 18446744073709551616]"),
           normalised + ",1.8446744073709552e+19]", KESTROW_OK},
          {"not JSON at the end", Http("200 OK", "", body + "]]"), KESTROW_TEXT_INVALID_REPLY, KESTROW_BAD_REPLY},
          {"not JSON near the start", Http("200 OK", "", "[1 2" + body.substr(1) + "]"), KESTROW_TEXT_INVALID_REPLY,
           KESTROW_BAD_REPLY},
          {"a short one after", Http("200 OK", "", "{\"b\": 1, \"a\": [2]}"), "{\"a\":[2],\"b\":1}", KESTROW_OK},
      },
      body.size() + 64, /*bound=*/0);
}

// ---- One handle, two threads ---------------------------------------------------------------

// A second call on a handle that is in a call in another thread ends at once: nothing sent,
// the transfer-failure text, KESTROW_BUSY for that thread; the first call is not disturbed.
TEST(Concurrency, ASecondThreadOnABusyHandleIsRefusedUntouched) {
  std::atomic<bool> release{false};
  RawServer server([&](int socket) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RawServer::Send(socket, Http("200 OK", "", "{\"first\": true}"));
  });
  kestrow_client* client = MakeClient(server.url().c_str());
  SetTimeout(client, 60000);
  std::atomic<bool> firstDone{false};
  std::string firstText;
  int firstCause = -1;
  std::thread first([&] {
    CanaryBuffer buffer;
    firstText = buffer.Text(RawRequest(client, "{\"call\":1}", buffer.data()));
    firstCause = LastFailure(client);
    firstDone = true;
  });
  while (server.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  CanaryBuffer buffer;
  const int written = RawRequest(client, "{\"call\":2}", buffer.data());
  const bool refusedWhileTheFirstWaited = !firstDone;
  EXPECT_EQ(buffer.Text(written), KESTROW_TEXT_TIMED_OUT);
  EXPECT_TRUE(buffer.UntouchedFrom(written));
  EXPECT_TRUE(refusedWhileTheFirstWaited) << "the second call waited for the first";
  EXPECT_EQ(LastFailure(client), KESTROW_BUSY);
  EXPECT_EQ(LastHttpStatus(client), 0);
  EXPECT_EQ(LastReplySize(client), 0);
  EXPECT_EQ(std::string(LastErrorText(client)), "the handle was in a call in another thread; nothing was sent");
  EXPECT_EQ(RawRequest(client, "{}", nullptr), 0);  // busy and no buffer: nothing written
  release = true;
  first.join();
  EXPECT_EQ(firstText, "{\"first\":true}");
  EXPECT_EQ(firstCause, KESTROW_OK);
  EXPECT_EQ(server.Requests().size(), 1u) << "the refused call sent something";
  EXPECT_EQ(LastFailure(client), KESTROW_BUSY) << "this thread's last call was refused";
  EXPECT_EQ(buffer.Text(RawRequest(client, "{}", buffer.data())), "{\"first\":true}");
  EXPECT_EQ(LastFailure(client), KESTROW_OK);
  FreeClient(client);
}

// Two threads calling on one handle as fast as they can while a third changes its settings:
// each call gets its own reply or is refused as busy, and (under ThreadSanitizer) no race.
TEST(Concurrency, TwoThreadsOnOneHandleGetTheirOwnRepliesOrBusy) {
  TestServer server;
  server.Reply({200, "", {}, false, true});
  server.Record(false);
  kestrow_client* client = MakeClient(server.url().c_str());
  SetTimeout(client, 60000);
  std::atomic<int> mismatches{0}, replies{0}, refusals{0};
  std::atomic<bool> stop{false};
  std::thread settings([&] {
    for (int i = 0; !stop; ++i) {
      SetResponseBufferSize(client, 256 + i % 2);
      SetTimeout(client, 60000 + i % 2);
      SetReplyLimit(client, 1 << 20);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t) {
    callers.emplace_back([&, t] {
      std::vector<char> buffer(256);
      for (int i = 0; i < 300; ++i) {
        const std::string request = "{\"call\":" + std::to_string(i) + ",\"thread\":" + std::to_string(t) + "}";
        const int written = RawRequest(client, request.c_str(), buffer.data());
        const std::string text(buffer.data(), static_cast<std::size_t>(std::max(written, 0)));
        const int cause = LastFailure(client);
        if (cause == KESTROW_OK && text == request) {
          ++replies;
        } else if (cause == KESTROW_BUSY && text == KESTROW_TEXT_TIMED_OUT) {
          ++refusals;
        } else {
          ++mismatches;
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  stop = true;
  settings.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(replies, 0);
  std::printf("[ measured ] %d replies, %d refused as busy\n", replies.load(), refusals.load());
  FreeClient(client);
}

// ---- Trusted certificates ------------------------------------------------------------------

#if defined(CPPHTTPLIB_OPENSSL_SUPPORT)
TEST(CertificateAuthority, TrustsTheGivenFileAndNullRestoresTheSystems) {
  SelfSignedCertificate certificate;
  TestServer server(certificate.certificatePath, certificate.keyPath);
  server.Reply({200, "{\"over\": \"tls\"}"});
  kestrow_client* client = MakeClient(server.url().c_str());
  SetTimeout(client, 20000);
  CanaryBuffer buffer;
  SetResponseBufferSize(client, buffer.bound());
  const auto ping = [&] { return buffer.Text(PingServer(client, buffer.data())); };
  EXPECT_EQ(ping(), KESTROW_TEXT_TIMED_OUT);
  EXPECT_EQ(LastFailure(client), KESTROW_TLS) << "the system trusts no self-signed certificate";

  SetCertificateAuthority(client, certificate.certificatePath.c_str());
  EXPECT_EQ(ping(), "{\"over\":\"tls\"}");
  EXPECT_EQ(LastFailure(client), KESTROW_OK);

  SetCertificateAuthority(client, (certificate.directory + "/missing.pem").c_str());
  EXPECT_EQ(ping(), KESTROW_TEXT_TIMED_OUT);
  EXPECT_EQ(LastFailure(client), KESTROW_TLS) << "a file that cannot be read";

  SetCertificateAuthority(client, nullptr);
  EXPECT_EQ(ping(), KESTROW_TEXT_TIMED_OUT);
  EXPECT_EQ(LastFailure(client), KESTROW_TLS) << "NULL restores the system's certificates";
  SetCertificateAuthority(nullptr, certificate.certificatePath.c_str());  // no effect, no crash
  FreeClient(client);
}
#endif

// ---- A handle in a forked process ------------------------------------------------------------

#if !defined(_WIN32)
// Calls that each carry their own number; the echoing endpoint answers each with its own.
int MismatchedCalls(kestrow_client* client, const std::string& process, int calls) {
  int mismatches = 0;
  std::vector<char> buffer(256);
  for (int i = 0; i < calls; ++i) {
    const std::string request = "{\"call\":" + std::to_string(i) + ",\"process\":\"" + process + "\"}";
    const int written = RawRequest(client, request.c_str(), buffer.data());
    if (LastFailure(client) != KESTROW_OK ||
        std::string(buffer.data(), static_cast<std::size_t>(std::max(written, 0))) != request) {
      ++mismatches;
    }
  }
  return mismatches;
}

std::vector<int> PortsOf(const TestServer& server, const std::string& process) {
  std::vector<int> ports;
  for (const auto& request : server.Requests()) {
    if (request.body.find("\"" + process + "\"") != std::string::npos) ports.push_back(request.remotePort);
  }
  return ports;
}

// A handle that made a call, then fork(), then calls in both processes at once: each process
// gets its own replies; the child opens a connection of its own and leaves the parent's as it
// was, even when it frees the handle, over TLS too (no close alert on the parent's connection).
void ForkWhileConnected(TestServer& server, const std::function<void(kestrow_client*)>& configure) {
  constexpr int kCalls = 100;
  for (int round = 0; round < 5; ++round) {
    const std::string tag = " " + std::to_string(round);  // tells this round's requests apart
    server.Reply({200, "", {}, false, true});
    kestrow_client* client = MakeClient(server.url().c_str());
    SetTimeout(client, 20000);
    configure(client);
    ASSERT_EQ(MismatchedCalls(client, "before" + tag, 1), 0) << "round " << round;
    const int connectedPort = server.LastRequest().remotePort;
    // Only this thread may run when fork() is called. Under AddressSanitizer, a server thread
    // still freeing its last answer could hold the checker's allocator lock, which no fork
    // handler releases: the child would wait for it for good at its first allocation. The
    // server's thread then waits for the next request, holding nothing.
    server.WaitForAnswers(server.RequestCount());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The child tells its count through a pipe: its exit status may be a memory checker's.
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(result[0]);
      const int mismatches = MismatchedCalls(client, "child" + tag, kCalls);
      FreeClient(client);
      const bool told = write(result[1], &mismatches, sizeof mismatches) == sizeof mismatches;
      _exit(told ? 0 : 1);
    }
    close(result[1]);
    const int parentMismatches = MismatchedCalls(client, "parent" + tag, kCalls);
    int childMismatches = -1;
    const bool childTold = read(result[0], &childMismatches, sizeof childMismatches) == sizeof childMismatches;
    close(result[0]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "round " << round << ": the child did not exit normally";
    // The parent's connection survived the child's freeing the handle.
    EXPECT_EQ(MismatchedCalls(client, "after" + tag, 3), 0) << "round " << round;
    EXPECT_EQ(parentMismatches, 0) << "round " << round;
    EXPECT_TRUE(childTold) << "round " << round << ": the child told nothing";
    EXPECT_EQ(childMismatches, 0) << "round " << round << ": replies the child got that were not its own";
    for (const int port : PortsOf(server, "parent" + tag)) EXPECT_EQ(port, connectedPort) << "round " << round;
    for (const int port : PortsOf(server, "after" + tag)) EXPECT_EQ(port, connectedPort) << "round " << round;
    for (const int port : PortsOf(server, "child" + tag)) EXPECT_NE(port, connectedPort) << "round " << round;
    FreeClient(client);
  }
}

TEST(ForkedHost, EachProcessUsesItsOwnConnection) {
  TestServer server;
  ForkWhileConnected(server, [](kestrow_client*) {});
}

#if defined(CPPHTTPLIB_OPENSSL_SUPPORT)
TEST(ForkedHost, EachProcessUsesItsOwnConnectionOverTls) {
  SelfSignedCertificate certificate;
  TestServer server(certificate.certificatePath, certificate.keyPath);
  ForkWhileConnected(server, [&](kestrow_client* client) {
    SetCertificateAuthority(client, certificate.certificatePath.c_str());
  });
}
#endif
#else
TEST(ForkedHost, EachProcessUsesItsOwnConnection) { GTEST_SKIP() << "Windows has no fork"; }
#endif

}  // namespace
}  // namespace kestrow::test
