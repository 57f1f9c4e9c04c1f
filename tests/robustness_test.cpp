// Hostile or broken servers, long runs on one handle, many handles made and freed, and many
// threads at once: the documented text, no crash, no growth, and the handle still works.
#include <gtest/gtest.h>
#include <pthread.h>
#if !defined(_WIN32)
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include "support/client_fixture.h"
#include "support/raw_server.h"

namespace kestrow::test {
namespace {

constexpr const char* kGoodReply = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";

struct HostileCase {
  const char* name;
  std::function<void(int)> firstAnswer;
  std::string written;
  kestrow_failure cause;
  int httpStatus;
};

std::string Http(const std::string& status, const std::string& headers, const std::string& body) {
  return RawServer::Answer(status, headers, body);
}

std::function<void(int)> Sends(std::string bytes) {
  return [bytes](int socket) { RawServer::Send(socket, bytes); };
}

TEST(HostileServer, EachGetsItsTextAndTheHandleWorksAfterwards) {
  const std::string timedOut = KESTROW_TEXT_TIMED_OUT, invalid = KESTROW_TEXT_INVALID_REPLY;
  // The silent server keeps its connection open until the client has given up (at most 20 s),
  // however late a loaded machine lets the client's one-second limit fire.
  std::atomic<bool> clientGaveUp{false};
  const auto silentUntilTheClientGivesUp = [&](int) {
    for (int waited = 0; !clientGaveUp && waited < 2000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  const std::vector<HostileCase> cases = {
      {"closes mid-reply", Sends("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":"), timedOut,
       KESTROW_TRANSFER, 0},
      {"truncated chunked body",
       Sends("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n"), timedOut, KESTROW_TRANSFER, 0},
      {"not HTTP at all", Sends("SSH-2.0-OpenSSH_9.2\r\n"), timedOut, KESTROW_TRANSFER, 0},
      {"closes at once", [](int) {}, timedOut, KESTROW_TRANSFER, 0},
      {"redirect, not followed",
       Sends(Http("302 Found", "Location: http://127.0.0.1:1/\r\n", "")), invalid, KESTROW_BAD_REPLY, 302},
      {"redirect with a JSON body", Sends(Http("301 Moved", "Location: /x\r\n", "{\"moved\": 1}")),
       "{\"moved\":1}", KESTROW_OK, 301},
      {"invalid UTF-8 in a string", Sends(Http("200 OK", "", "{\"name\":\"\xff\xfe\"}")), invalid,
       KESTROW_BAD_REPLY, 200},
      {"100000 levels of nesting",
       Sends(Http("200 OK", "", std::string(100000, '[') + std::string(100000, ']'))), invalid, KESTROW_BAD_REPLY, 200},
      {"never answers", silentUntilTheClientGivesUp, timedOut,
       KESTROW_TIMEOUT, 0},
  };
  for (const auto& c : cases) {
    clientGaveUp = false;
    RawServer server(c.firstAnswer);
    kestrow_client* client = MakeClient(server.url().c_str());
    CanaryBuffer buffer;
    SetResponseBufferSize(client, buffer.bound());
    const int written = PingServer(client, buffer.data());
    clientGaveUp = true;
    EXPECT_EQ(buffer.Text(written), c.written) << c.name;
    EXPECT_TRUE(buffer.UntouchedFrom(written)) << c.name;
    EXPECT_EQ(LastFailure(client), c.cause) << c.name;
    EXPECT_EQ(LastHttpStatus(client), c.httpStatus) << c.name;
    FreeClient(client);
  }
}

TEST(HostileServer, HandleWorksForTheNextCall) {
  std::atomic<int> calls{0};
  RawServer server([&](int socket) {
    if (calls++ == 0) {
      RawServer::Send(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":");
    } else {
      RawServer::Send(socket, kGoodReply);
    }
  });
  kestrow_client* client = MakeClient(server.url().c_str());
  CanaryBuffer buffer;
  SetResponseBufferSize(client, buffer.bound());
  EXPECT_EQ(buffer.Text(PingServer(client, buffer.data())), KESTROW_TEXT_TIMED_OUT);
  EXPECT_EQ(buffer.Text(PingServer(client, buffer.data())), "{\"ok\":true}");
  EXPECT_EQ(LastFailure(client), KESTROW_OK);
  FreeClient(client);
}

TEST(HostileServer, HundredMegabyteReplyWithAndWithoutABound) {
  std::string body = "[";
  const std::string element = "\"" + std::string(1000, 'x') + "\"";
  while (body.size() < (100u << 20)) body += element + ",";
  body.back() = ']';
  TestServer server;
  server.Reply({200, body});
  kestrow_client* client = MakeClient(server.url().c_str());
  SetTimeout(client, 60000);
  std::vector<char> large(body.size() + 16, 'Z');
  const int written = RawRequest(client, "{}", large.data());
  ASSERT_EQ(written, static_cast<int>(body.size())) << LastFailure(client) << ": " << LastErrorText(client);
  EXPECT_EQ(std::string(large.data(), 16), body.substr(0, 16));
  EXPECT_EQ(large[body.size()], 'Z');

  SetResponseBufferSize(client, 1 << 20);
  CanaryBuffer small;
  EXPECT_EQ(small.Text(RawRequest(client, "{}", small.data())), KESTROW_TEXT_TOO_LARGE);
  EXPECT_EQ(LastFailure(client), KESTROW_TOO_LARGE);
  server.Reply({200, "[1]"});
  EXPECT_EQ(small.Text(RawRequest(client, "{}", small.data())), "[1]");
  FreeClient(client);
}

// A host thread with a small stack must survive a reply nested as deep as a server likes.
TEST(HostileServer, DeepNestingOnASmallStack) {
  TestServer server;
  server.Reply({200, std::string(100000, '[') + std::string(100000, ']')});
  kestrow_client* client = MakeClient(server.url().c_str());
  struct Call {
    kestrow_client* client;
    std::string text;
  } call{client, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, [](void* argument) -> void* {
    auto* c = static_cast<Call*>(argument);
    CanaryBuffer buffer(4096);
    SetResponseBufferSize(c->client, buffer.bound());
    c->text = buffer.Text(PingServer(c->client, buffer.data()));
    return nullptr;
  }, &call), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(call.text, KESTROW_TEXT_INVALID_REPLY);
  FreeClient(client);
}

#if defined(_WIN32)
// The heap is measured with glibc's statistics: these tests run in the Linux suite.
#define SKIP_WITHOUT_HEAP_STATISTICS() GTEST_SKIP() << "needs glibc's heap statistics (mallinfo2)"
std::size_t OpenDescriptors() { return 0; }
std::size_t HeapInUse() { return 0; }
std::size_t AnonymousMappedBytes() { return 0; }
#else
#define SKIP_WITHOUT_HEAP_STATISTICS() static_cast<void>(0)

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  if (DIR* folder = opendir("/proc/self/fd")) {
    while (readdir(folder) != nullptr) ++count;
    closedir(folder);
  }
  return count;
}

// Chunks in use, and large blocks, which glibc maps on their own and counts apart.
std::size_t HeapInUse() {
  const auto heap = mallinfo2();
  return heap.uordblks + heap.hblkhd;
}

// Readable and writable private memory mapped outside the heap, such as the room a reply is
// received into, which the library maps itself where it can: the heap's statistics never see it.
// (0 under a sanitizer, whose allocator keeps freed memory mapped for a while.)
std::size_t AnonymousMappedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 0;
#endif
  std::ifstream maps("/proc/self/maps");
  std::size_t bytes = 0;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, path;
    fields >> range >> permissions >> offset >> device >> inode >> path;
    if (permissions != "rw-p" || inode != "0" || !path.empty()) continue;
    const auto dash = range.find('-');
    bytes += std::stoull(range.substr(dash + 1), nullptr, 16) - std::stoull(range.substr(0, dash), nullptr, 16);
  }
  return bytes;
}
#endif

TEST_F(ClientTest, ThousandCallsUseOneConnection) {
  ServerAnswers("{}");
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(PingServer(client, buffer.data()), 2);
  std::set<int> ports;
  for (const auto& request : server.Requests()) ports.insert(request.remotePort);
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(ClientTest, SoakOfOneHundredThousandCallsStaysFlat) {
  SKIP_WITHOUT_HEAP_STATISTICS();
  ServerAnswers(R"({"Players":[{"ID":"1","Name":"a"},{"ID":"2","Name":"b"}]})");
  server.Record(false);
  const auto round = [&](int calls) {
    for (int i = 0; i < calls; ++i) {
      if (PlayerSyncRequest(client, buffer.data(), "pw") <= 0 || LastFailure(client) != KESTROW_OK) return false;
    }
    return true;
  };
  ASSERT_TRUE(round(2000));  // warm up: caches and connection
  const std::size_t heap = HeapInUse(), descriptors = OpenDescriptors();
  ASSERT_TRUE(round(100000));
  EXPECT_LT(HeapInUse(), heap + (1u << 20)) << "heap grew over 100,000 calls";
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST(ClientHandle, TenThousandHandlesMadeUsedAndFreedStayFlat) {
  SKIP_WITHOUT_HEAP_STATISTICS();
  TestServer server;
  server.Reply({200, "{}"});
  server.Record(false);
  const auto rounds = [&](int count) {
    for (int i = 0; i < count; ++i) {
      kestrow_client* client = MakeClient(server.url().c_str());
      char response[64];
      const bool ok = PingServer(client, response) == 2;
      FreeClient(client);
      if (!ok) return false;
    }
    return true;
  };
  // The server closes its ends of finished connections in its own time: wait for that (up to
  // 20 s) rather than for a fixed while.
  const auto settledDescriptors = [](std::size_t atMost) {
    std::size_t open = OpenDescriptors();
    for (int waited = 0; open > atMost && waited < 2000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      open = OpenDescriptors();
    }
    return open;
  };
  ASSERT_TRUE(rounds(500));
  const std::size_t descriptors = OpenDescriptors(), heap = HeapInUse();
  ASSERT_TRUE(rounds(10000));
  EXPECT_LE(settledDescriptors(descriptors + 2), descriptors + 2);
  EXPECT_LT(HeapInUse(), heap + (1u << 20));
}

// After a large reply, whatever the call's outcome, the handle gives back what it took: a host
// that once fetched a large log must not keep that memory for the handle's life, nor (but for a
// reply kept for CopyLastReply) until its next call. (The endpoint sends answers made before the
// first measurement, so that only the library's heap changes.)
TEST(Memory, ALargeReplysBuffersAreGivenBackOnEveryPath) {
  SKIP_WITHOUT_HEAP_STATISTICS();
  const std::string large = "{\"Lines\":[\"" + std::string(40 << 20, 'x') + "\"],\"Count\":1}";
  const std::string small = Http("200 OK", "", "{}");
  const struct {
    const char* name;
    std::string answer;
    int bound;
    kestrow_failure cause;
  } cases[] = {
      {"normalised reply", Http("200 OK", "", large), 0, KESTROW_OK},
      {"over the bound", Http("200 OK", "", large), 1 << 20, KESTROW_TOO_LARGE},
      {"not JSON", Http("200 OK", "", large + "x"), 0, KESTROW_BAD_REPLY},
      {"dropped mid-reply", Http("200 OK", "", large).substr(0, 30 << 20), 0, KESTROW_TRANSFER},
  };
  std::atomic<const std::string*> answer{&small};
  RawServer server([&](int socket) { RawServer::Send(socket, *answer.load()); });
  kestrow_client* client = MakeClient(server.url().c_str());
  SetTimeout(client, 30000);
  std::vector<char> buffer(large.size() + 64);
  for (const auto& c : cases) {
    answer = &small;
    ASSERT_EQ(PingServer(client, buffer.data()), 2) << c.name;
    const std::size_t before = HeapInUse(), mappedBefore = AnonymousMappedBytes();
    answer = &c.answer;
    SetResponseBufferSize(client, c.bound);
    PingServer(client, buffer.data());
    EXPECT_EQ(LastFailure(client), c.cause) << c.name;
    // A reply refused as too large is kept for CopyLastReply until the next call; any other
    // outcome keeps nothing once the call has returned.
    if (c.cause != KESTROW_TOO_LARGE) {
      EXPECT_LT(HeapInUse(), before + (1u << 20)) << c.name << ": the call kept the large reply's memory";
      // The endpoint may start a thread for a new connection meanwhile, whose 8 MiB stack is such
      // a mapping too; the reply's room is 30 MiB and more.
      EXPECT_LT(AnonymousMappedBytes(), mappedBefore + (16u << 20)) << c.name << ": the call kept the reply's mapping";
    }
    answer = &small;
    SetResponseBufferSize(client, 0);
    ASSERT_EQ(PingServer(client, buffer.data()), 2) << c.name;
    EXPECT_LT(HeapInUse(), before + (1u << 20)) << c.name << ": the handle kept the large reply's memory";
  }
  FreeClient(client);
}

#if !defined(_WIN32)
std::atomic<int> hostSigpipes{0};
void CountSigpipe(int) { ++hostSigpipes; }

// A loopback port that accepts connections and closes each at once, unread: a client still
// sending its request writes to a connection its peer has closed.
class ClosingListener {
 public:
  ClosingListener() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 64);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (int connection; (connection = accept(listener_, nullptr, nullptr)) >= 0;) close(connection);
    });
  }
  ~ClosingListener() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_, port_;
  std::thread thread_;
};

// Calls from many threads leave the process's signal dispositions as the host set them, and no
// SIGPIPE from a peer that closed its end reaches the host.
TEST(Concurrency, TheHostsSignalHandlersAreLeftAlone) {
  TestServer server;  // (the test endpoint ignores SIGPIPE itself when it starts)
  server.Reply({200, "{}"});
  server.Record(false);
  ClosingListener closing;
  struct sigaction own {}, previous {}, after {};
  own.sa_handler = CountSigpipe;
  sigemptyset(&own.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &own, &previous), 0);
  const std::string largeBody = "[\"" + std::string(8 << 20, 'x') + "\"]";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      kestrow_client* client = MakeClient(t % 2 == 0 ? server.url().c_str() : closing.url().c_str());
      SetTimeout(client, 20000);
      std::vector<char> buffer(256);
      for (int i = 0; i < (t % 2 == 0 ? 200 : 20); ++i) {
        RawRequest(client, t % 2 == 0 ? "{}" : largeBody.c_str(), buffer.data());
      }
      FreeClient(client);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(sigaction(SIGPIPE, &previous, &after), 0);
  EXPECT_EQ(after.sa_handler, &CountSigpipe) << "a call replaced the host's SIGPIPE handler";
  EXPECT_EQ(hostSigpipes, 0) << "a SIGPIPE reached the host";
}
#else
TEST(Concurrency, TheHostsSignalHandlersAreLeftAlone) { GTEST_SKIP() << "Windows has no SIGPIPE"; }
#endif

// Each thread has its own handle; every reply must be its own thread's.
TEST(Concurrency, SixteenThreadsWithAHandleEach) {
  TestServer server;
  server.Reply({200, "", {}, false, true});
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      kestrow_client* client = MakeClient(server.url().c_str());
      SetTimeout(client, 20000);  // slow runs (sanitizers, valgrind) must not time out here
      std::vector<char> buffer(256);
      for (int i = 0; i < 200; ++i) {
        const std::string request = "{\"thread\":" + std::to_string(t) + ",\"call\":" + std::to_string(i) + "}";
        const int written = RawRequest(client, request.c_str(), buffer.data());
        if (std::string(buffer.data(), static_cast<std::size_t>(std::max(written, 0))) !=
            "{\"call\":" + std::to_string(i) + ",\"thread\":" + std::to_string(t) + "}") {
          ++mismatches;
        }
      }
      FreeClient(client);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace kestrow::test
