// What a call costs the host's memory and address space: a reply that passes its ceiling costs
// the ceiling and a few MiB while it arrives, however it is framed and sent and whatever length
// the server claims; a handle between calls holds no room for a reply it is not receiving.
//
// Peaks are measured in a forked child that makes the one call: its peaks (VmHWM, VmPeak) start
// at what the process held when it was forked, so they show that call alone.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/buffer.h"
#include "support/raw_server.h"
#include "kestrow.h"

#if defined(__SANITIZE_ADDRESS__)
#define KESTROW_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTROW_TEST_ADDRESS_SANITIZER 1
#endif
#endif

namespace kestrow::test {
namespace {

#if !defined(_WIN32)

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM", "VmSize", "VmPeak").
std::size_t StatusBytes(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  const std::string prefix = std::string(field) + ":";
  char line[256];
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, prefix.c_str(), prefix.size()) == 0) kib = std::strtoull(line + prefix.size(), nullptr, 10);
  }
  std::fclose(status);
  return kib << 10;
}

// The growth of the process's peaks while `call` ran, what it held after, and the cause it gave.
struct CallCost {
  bool told = false;  // the child reported (it did not crash)
  int cause = -1;
  std::size_t residentPeakGrowth = 0, addressSpacePeakGrowth = 0, addressSpaceGrowth = 0;
};

std::size_t Growth(std::size_t after, std::size_t before) { return after > before ? after - before : 0; }

// Runs `call` in a forked child (after `warmUp`, which is not measured) and reports what it cost
// there; the servers stay in this process,
// so their threads count for nothing there. Only this thread may run when fork() is called: the
// servers' threads are waiting for a connection, holding nothing.
CallCost CostInChild(const std::function<int()>& call, const std::function<void()>& warmUp = {}) {
  CallCost cost;
  int result[2];
  if (pipe(result) != 0) return cost;
  const pid_t child = fork();
  if (child == 0) {
    close(result[0]);
    if (warmUp) warmUp();
    CallCost measured;
    const std::size_t resident = StatusBytes("VmRSS"), addressSpace = StatusBytes("VmSize");
    measured.cause = call();
    measured.told = resident > 0 && addressSpace > 0;  // else /proc could not be read
    measured.residentPeakGrowth = Growth(StatusBytes("VmHWM"), resident);
    measured.addressSpacePeakGrowth = Growth(StatusBytes("VmPeak"), addressSpace);
    measured.addressSpaceGrowth = Growth(StatusBytes("VmSize"), addressSpace);
    const bool written = write(result[1], &measured, sizeof measured) == sizeof measured;
    _exit(written ? 0 : 1);
  }
  close(result[1]);
  if (child > 0) {
    if (read(result[0], &cost, sizeof cost) != sizeof cost) cost = CallCost{};
    int status = 0;
    waitpid(child, &status, 0);
  }
  close(result[0]);
  return cost;
}

// Replies that never end: values a normaliser has to write out (no whitespace to drop), in
// pieces of `pieceBytes`, framed as each case says, until the client goes.
std::string DenseValues(std::size_t bytes) {
  const std::string unit = R"({"Ping":12,"Name":"player"},{"b":[1,true,null],"a":-0.5},)";
  std::string values;
  while (values.size() < bytes) values += unit;
  values.resize(bytes / unit.size() * unit.size());
  return values;
}

#if defined(KESTROW_TEST_ADDRESS_SANITIZER)
// AddressSanitizer keeps memory that anyone frees resident for a while (its quarantine: 256 MiB
// of freed blocks by default, more with their red zones), which a call's resident peak counts.
constexpr std::size_t kSanitizerKeeps = 512 * kMiB;
#else
constexpr std::size_t kSanitizerKeeps = 0;
#endif

enum class Framing { kClaimedLength, kChunked, kToTheEnd };

std::string HeadFor(Framing framing, unsigned long long claimedLength) {
  switch (framing) {
    case Framing::kClaimedLength:
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(claimedLength) + "\r\n\r\n[";
    case Framing::kChunked:
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n[\r\n";
    case Framing::kToTheEnd:
      return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n[";
  }
  return {};
}

void SendForever(int socket, Framing framing, unsigned long long claimedLength, std::size_t pieceBytes) {
  if (pieceBytes < 4096) {
    const int on = 1;  // each small piece goes out as it is sent
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  std::string piece = DenseValues(pieceBytes);
  if (framing == Framing::kChunked) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    piece = size + piece + "\r\n";
  }
  if (!RawServer::Send(socket, HeadFor(framing, claimedLength))) return;
  while (RawServer::Send(socket, piece)) {
  }
}

struct OversizedReply {
  const char* name;
  Framing framing;
  std::size_t pieceBytes;
  long long ceiling;  // 0: the default
  unsigned long long claimedLength = 0;
};

int CallAgainst(const OversizedReply& reply) {
  RawServer server([&](int socket) { SendForever(socket, reply.framing, reply.claimedLength, reply.pieceBytes); });
  kestrow_client* client = MakeClient(server.url().c_str());
  SetTimeout(client, 120000);  // only the ceiling can end these calls in time
  SetReplyLimit(client, reply.ceiling);
  CanaryBuffer buffer;
  SetResponseBufferSize(client, buffer.bound());
  const int written = PingServer(client, buffer.data());
  const int cause = buffer.Text(written) == KESTROW_TEXT_INVALID_REPLY ? LastFailure(client) : -1;
  FreeClient(client);
  return cause;
}

// While a reply that passes its ceiling arrives, the process grows by the ceiling and a few MiB
// at most, however the reply is framed and sent: whole with a length, chunked, to the
// connection's end, in pieces of 64 KiB or of 200 bytes.
TEST(ReplyMemory, AReplyPastItsCeilingCostsTheCeilingWhileItArrives) {
  constexpr long long kCeiling = 64ll << 20;
  constexpr unsigned long long kTenGiB = 10ull << 30;
  const OversizedReply cases[] = {
      {"a length past the ceiling", Framing::kClaimedLength, 64 << 10, kCeiling, kTenGiB},
      {"chunked", Framing::kChunked, 64 << 10, kCeiling},
      {"to the connection's end", Framing::kToTheEnd, 64 << 10, kCeiling},
      {"to the connection's end in tiny pieces", Framing::kToTheEnd, 200, kCeiling},
      {"chunked in tiny pieces", Framing::kChunked, 200, kCeiling},
      {"chunked, the default ceiling", Framing::kChunked, 64 << 10, 0},
  };
  for (const auto& c : cases) {
    const CallCost cost = CostInChild([&] { return CallAgainst(c); });
    ASSERT_TRUE(cost.told) << c.name << ": the call's process reported nothing";
    EXPECT_EQ(cost.cause, KESTROW_REPLY_LIMIT) << c.name;
    const std::size_t ceiling = c.ceiling > 0 ? static_cast<std::size_t>(c.ceiling) : KESTROW_DEFAULT_REPLY_LIMIT;
    EXPECT_LE(cost.residentPeakGrowth, ceiling + 8 * kMiB + kSanitizerKeeps) << c.name;
    std::printf("[ measured ] %s: %zu-byte ceiling, resident peak +%zu bytes\n", c.name, ceiling,
                cost.residentPeakGrowth);
  }
}

// A length is the server's claim: nothing is sized from it past the ceiling, however much it
// claims.
TEST(ReplyMemory, AClaimedLengthPastTheCeilingReservesNothingForIt) {
  constexpr long long kCeiling = 4ll << 20;
  const struct {
    const char* name;
    unsigned long long claimedLength;
  } cases[] = {
      {"10 GiB", 10ull << 30},
      {"2 TiB", 2ull << 40},
      {"the largest length", ~0ull >> 1},
  };
  for (const auto& c : cases) {
    const OversizedReply reply{c.name, Framing::kClaimedLength, 64 << 10, kCeiling, c.claimedLength};
    const CallCost cost = CostInChild([&] { return CallAgainst(reply); });
    ASSERT_TRUE(cost.told) << c.name << ": the call's process reported nothing";
    EXPECT_EQ(cost.cause, KESTROW_REPLY_LIMIT) << c.name;
    // Room for the reply, the reading thread's stack and its heap, libcurl's buffers.
    EXPECT_LT(cost.addressSpacePeakGrowth, 512 * kMiB) << c.name;
    std::printf("[ measured ] a claimed length of %s: address space peak +%zu bytes\n", c.name,
                cost.addressSpacePeakGrowth);
  }
}

// A server that answers every request with `body` and its length.
// A server answering every request with `body`, in a process of its own: this process keeps no
// thread of it, so a child forked to measure a call never inherits a lock one of its threads held
// at the fork (AddressSanitizer's allocator lock among them, which would stop the child for good).
class ReplyServer {
 public:
  explicit ReplyServer(const std::string& body) {
    int told[2];
    if (pipe(told) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(told[0]);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      RawServer server([&answer](int socket) { RawServer::Send(socket, answer); });
      const std::string url = server.url();
      if (write(told[1], url.data(), url.size()) != static_cast<ssize_t>(url.size())) _exit(1);
      close(told[1]);
      for (;;) pause();  // until this process is killed
    }
    close(told[1]);
    char url[256];
    const ssize_t read = pid_ > 0 ? ::read(told[0], url, sizeof url) : -1;
    close(told[0]);
    if (read > 0) url_.assign(url, static_cast<std::size_t>(read));
  }
  ~ReplyServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ReplyServer(const ReplyServer&) = delete;
  ReplyServer& operator=(const ReplyServer&) = delete;
  std::string url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// Handles that have each received a long reply, idle.
struct IdleHandles {
  IdleHandles(const std::string& url, int count, long long ceiling) {
    std::vector<char> buffer(4 * kMiB);
    for (int i = 0; i < count; ++i) {
      kestrow_client* client = MakeClient(url.c_str());
      SetTimeout(client, 60000);
      SetReplyLimit(client, ceiling);
      PingServer(client, buffer.data());
      causes.push_back(LastFailure(client));
      clients.push_back(client);
    }
  }
  ~IdleHandles() {
    for (kestrow_client* client : clients) FreeClient(client);
  }
  // KESTROW_OK, or the first other cause a call ended with.
  int Cause() const {
    for (const int cause : causes) {
      if (cause != KESTROW_OK) return cause;
    }
    return KESTROW_OK;
  }
  std::vector<kestrow_client*> clients;
  std::vector<int> causes;
};

const std::string& LongReply() {
  static const std::string reply = "[" + DenseValues(kMiB) + "0]";
  return reply;
}

// A compact array of objects in key order, `bytes` long: its normalised text is itself.
std::string InKeyOrder(std::size_t bytes) {
  const std::string unit = R"({"Name":"player","Ping":12},{"a":-0.5,"b":[1,true,null]},)";
  std::string text = "[";
  while (text.size() + unit.size() + 2 <= bytes) text += unit;
  text.append(bytes - 2 - text.size(), ' ');  // whitespace, dropped: the padding that makes the size
  return text + "0]";
}

std::string Normalised(const std::string& inKeyOrder) {
  const std::size_t end = inKeyOrder.find_last_not_of(" 0]") + 1;
  return inKeyOrder.substr(0, end) + "0]";
}

// A reply of a few hundred KiB past what a handle keeps, with its length told, costs the call
// little more than the reply and its text: no huge page is made resident for it (a reply of
// 1 MiB on one would hold 2), and its bytes come out as they went in. The handle has made the
// same call before, and the host's buffer is resident before the call, as a host's are.
TEST(ReplyMemory, AShortReplyPastTheKeptRoomCostsItsOwnBytes) {
  const std::size_t sizes[] = {kMiB, kMiB + 300 * 1024, 2 * kMiB - 4096};
  for (const std::size_t size : sizes) {
    const std::string reply = InKeyOrder(size);
    ReplyServer server(reply);
    CanaryBuffer buffer(reply.size() + 4096);  // written through before the fork: resident
    kestrow_client* client = nullptr;  // made in the child, and left to its end
    const auto warmUp = [&] {
      client = MakeClient(server.url().c_str());
      SetTimeout(client, 60000);
      SetResponseBufferSize(client, buffer.bound());
      RawRequest(client, "{}", buffer.data());
      std::memset(buffer.data(), CanaryBuffer::kCanary, buffer.size());
    };
    const CallCost cost = CostInChild(
        [&] {
          const int written = RawRequest(client, "{}", buffer.data());
          const bool exact = buffer.Text(written) == Normalised(reply) && buffer.UntouchedFrom(written);
          return exact ? LastFailure(client) : -1;
        },
        warmUp);
    ASSERT_TRUE(cost.told) << size << ": the call's process reported nothing";
    EXPECT_EQ(cost.cause, KESTROW_OK) << size << " (-1: the text differs from the reply)";
    // The reply and its text, with 768 KiB for libcurl's buffers, the text's slack and the heap.
    EXPECT_LE(cost.residentPeakGrowth, 2 * reply.size() + 768 * 1024 + kSanitizerKeeps) << size;
    std::printf("[ measured ] a %zu-byte reply told by its length: resident peak +%zu bytes\n", reply.size(),
                cost.residentPeakGrowth);
  }
}

// A buffer of the host's just mapped, none of it resident, with a canary on its last page only.
class FreshBuffer {
 public:
  static constexpr std::size_t kCanaryBytes = 4096;
  explicit FreshBuffer(std::size_t size) : size_(size + kCanaryBytes) {
    void* at = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bytes_ = at == MAP_FAILED ? nullptr : static_cast<char*>(at);
    if (bytes_ != nullptr) std::memset(bytes_ + size, CanaryBuffer::kCanary, kCanaryBytes);
  }
  ~FreshBuffer() {
    if (bytes_ != nullptr) munmap(bytes_, size_);
  }
  FreshBuffer(const FreshBuffer&) = delete;
  FreshBuffer& operator=(const FreshBuffer&) = delete;
  char* data() { return bytes_; }
  // The call wrote exactly `text` and nothing after it: the bytes never written read as zeros, and
  // the canary is as it was.
  bool Holds(int written, std::string_view text) const {
    if (bytes_ == nullptr || written < 0 || static_cast<std::size_t>(written) != text.size()) return false;
    if (std::memcmp(bytes_, text.data(), text.size()) != 0) return false;
    const char* const canary = bytes_ + size_ - kCanaryBytes;
    return std::all_of(static_cast<const char*>(bytes_) + text.size(), canary, [](char byte) { return byte == 0; }) &&
           std::all_of(canary, canary + kCanaryBytes, [](char byte) { return byte == CanaryBuffer::kCanary; });
  }

 private:
  std::size_t size_;
  char* bytes_;
};

// `bytes` of a log's lines, strings with nothing to escape, each with the comma after it: in an
// array, one after the other, they are borrowed from the reply, not copied into its text.
std::string LogLines(std::size_t bytes) {
  std::string lines;
  for (int i = 0; lines.size() < bytes; ++i) {
    lines += R"("2026-12-30 06:00:00 [Chat] player)";
    lines += std::to_string(i);
    lines += R"(: the server restarts at noon, keep your gear in the base",)";
  }
  return lines;
}

// Objects in key order, compact, each with the comma after it: copied into the text.
std::string PlayerObjects(std::size_t bytes) {
  std::string objects;
  for (int i = 0; objects.size() < bytes; ++i) {
    objects += R"({"Id":")";
    objects += std::to_string(76561198000000000ll + i);
    objects += R"(","Name":"player","Ping":12,"Team":[1,2]},)";
  }
  return objects;
}

// A long reply, read as it arrives, is given back to the system once it is accepted, but for the
// stretches its text borrows, which the copy into the host's buffer still reads: a call into a
// buffer the host has just allocated holds the reply and its text at its peak, or the text and
// the buffer, never all three. The text comes out exact wherever the stretches given back stand
// (a log's lines borrowed across them, objects copied between them). Every reply here is in its
// normalised form already: the text is the reply.
TEST(ReplyMemory, AnAcceptedLongReplyIsGivenBackBeforeTheCopyIntoTheHostsBuffer) {
  constexpr std::size_t kBytes = 24 * kMiB;
  const auto closed = [](std::string elements) {
    elements.insert(0, "[");
    elements += "0]";
    return elements;
  };
  const struct {
    const char* name;
    std::string reply;
    int mostTimesTheReply;  // the peak's bound, beside 8 MiB for the reading thread, libcurl and the heap
  } cases[] = {
      {"objects only", closed(PlayerObjects(kBytes)), 2},  // the text, then the host's buffer
      {"a log's lines only", closed(LogLines(kBytes)), 2},  // the reply, borrowed, and the host's buffer
      // Huge pages at the stretches' ends stay with the lines: here only exactness is pinned.
      {"lines and objects in turn, across the huge pages given back",
       closed(LogLines(3 * kMiB + 5000) + PlayerObjects(kMiB + 123) + LogLines(5 * kMiB) + PlayerObjects(70 << 10) +
              LogLines(64 << 10) + PlayerObjects(7 * kMiB) + LogLines(2 * kMiB - 77) + PlayerObjects(5 * kMiB)),
       3},
  };
  for (const auto& c : cases) {
    ReplyServer server(c.reply);
    kestrow_client* client = nullptr;  // made in the child, and left to its end
    const auto warmUp = [&] {
      client = MakeClient(server.url().c_str());
      SetTimeout(client, 60000);
      FreshBuffer first(c.reply.size());
      RawRequest(client, "{}", first.data());
    };
    const CallCost cost = CostInChild(
        [&] {
          FreshBuffer buffer(c.reply.size());
          const int written = RawRequest(client, "{}", buffer.data());
          return buffer.Holds(written, c.reply) ? LastFailure(client) : -1;
        },
        warmUp);
    ASSERT_TRUE(cost.told) << c.name << ": the call's process reported nothing";
    EXPECT_EQ(cost.cause, KESTROW_OK) << c.name << " (-1: the text differs from the reply, or the canary)";
    EXPECT_LE(cost.residentPeakGrowth, c.mostTimesTheReply * c.reply.size() + 8 * kMiB + kSanitizerKeeps) << c.name;
    std::printf("[ measured ] %s, %zu bytes, into a fresh buffer: resident peak +%zu bytes\n", c.name, c.reply.size(),
                cost.residentPeakGrowth);
  }
}

// A long reply that turns out not to be JSON at its very end writes none of its text into the
// host's buffer, however much of it was read as it arrived: the buffer holds the invalid-reply
// text and nothing after it.
TEST(ReplyMemory, ALongReplyRefusedAtItsEndLeavesTheHostsBufferUntouched) {
  const std::string reply = "[" + PlayerObjects(24 * kMiB) + "0";  // no closing bracket
  ReplyServer server(reply);
  const CallCost cost = CostInChild([&] {
    kestrow_client* client = MakeClient(server.url().c_str());
    SetTimeout(client, 60000);
    FreshBuffer buffer(reply.size());
    const int written = RawRequest(client, "{}", buffer.data());
    const int cause = buffer.Holds(written, KESTROW_TEXT_INVALID_REPLY) ? LastFailure(client) : -1;
    FreeClient(client);
    return cause;
  });
  ASSERT_TRUE(cost.told);
  EXPECT_EQ(cost.cause, KESTROW_BAD_REPLY) << "-1: the buffer holds more than the invalid-reply text";
}

// Between calls a handle holds no room for a reply, whatever its ceiling: the address space
// reserved for one is given back when the call ends.
TEST(ReplyMemory, IdleHandlesHoldNoRoomForAReply) {
  ReplyServer server(LongReply());
  const struct {
    const char* name;
    int handles;
    long long ceiling;
  } cases[] = {
      {"the default ceiling", 12, 0},
      {"a ceiling of 2^62 bytes", 4, 1ll << 62},
  };
  for (const auto& c : cases) {
    std::unique_ptr<IdleHandles> idle;  // made in the child, and left to its end
    const CallCost cost = CostInChild([&] {
      idle = std::make_unique<IdleHandles>(server.url(), c.handles, c.ceiling);
      return idle->Cause();
    });
    ASSERT_TRUE(cost.told) << c.name << ": the calls' process reported nothing";
    EXPECT_EQ(cost.cause, KESTROW_OK) << c.name;
    EXPECT_LT(cost.addressSpaceGrowth, 64 * kMiB) << c.name << ": " << c.handles << " idle handles";
    std::printf("[ measured ] %d idle handles, %s: address space +%zu bytes\n", c.handles, c.name,
                cost.addressSpaceGrowth);
  }
}

// Under a limit on its address space (ulimit -v) a host keeps many handles and its own
// allocations alike: the handles' calls all work, and so does the host's next large allocation.
TEST(ReplyMemory, ManyHandlesLiveWithinTheHostsAddressSpaceLimit) {
#if defined(KESTROW_TEST_ADDRESS_SANITIZER)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of shadow memory: a limit on address space cannot hold";
#else
  ReplyServer server(LongReply());
  constexpr int kHandles = 12;
  constexpr std::size_t kHostAllocation = 512 * kMiB;
  const CallCost cost = CostInChild([&] {
    const rlimit limit{StatusBytes("VmSize") + 2 * kHostAllocation, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return -2;
    const IdleHandles idle(server.url(), kHandles, 0);
    if (idle.Cause() != KESTROW_OK) return idle.Cause();
    void* const hostMemory = std::malloc(kHostAllocation);
    std::free(hostMemory);
    return hostMemory != nullptr ? KESTROW_OK : -1;
  });
  ASSERT_TRUE(cost.told);
  EXPECT_EQ(cost.cause, KESTROW_OK) << "-1: the host's allocation failed; -2: no limit could be set; "
                                       "else a handle's call failed so";
#endif
}

#else
TEST(ReplyMemory, AReplyPastItsCeilingCostsTheCeilingWhileItArrives) { GTEST_SKIP() << "measured with fork()"; }
#endif

}  // namespace
}  // namespace kestrow::test
