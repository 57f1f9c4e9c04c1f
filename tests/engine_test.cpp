// The engine as a host sees it: every operation gives what its blocking export gives, by callback
// and by polling, with the ready handle waking an event loop; cancelling, freeing a pool with
// calls in flight, a busy handle, and a thousand calls at once.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/epoll.h>
#else
#include <poll.h>
#endif
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "support/client_fixture.h"
#include "support/fleet_server.h"
#include "support/operations.h"
#include "support/raw_server.h"

namespace kestrow::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lets a unique_ptr end a pool through FreePool, so a test that returns early from a failed ASSERT
// still frees it. Since FreePool cancels and delivers calls still in flight, it matters whether a
// pool is declared before or after the clients and buffers it uses.
struct PoolDeleter {
  void operator()(kestrow_pool* pool) const { FreePool(pool); }
};
using PoolPtr = std::unique_ptr<kestrow_pool, PoolDeleter>;

struct ClientDeleter {
  void operator()(kestrow_client* client) const { FreeClient(client); }
};
using ClientPtr = std::unique_ptr<kestrow_client, ClientDeleter>;

// A failed MakePool is recorded with ADD_FAILURE because an ASSERT cannot stand in a function that
// returns a value. The null pool is still handed back, and the caller's first submit on it then
// gives KESTROW_INVALID_ARGUMENT.
PoolPtr MakeTestPool(int threads) {
  PoolPtr pool(MakePool(threads));
  if (pool == nullptr) ADD_FAILURE() << "MakePool(" << threads << ") gave no pool";
  return pool;
}

// Spreads a table row over SubmitOperation's arguments. The response buffer comes straight after
// the operation and the password after the number, unlike in several blocking exports. The caller
// must keep the buffer, and whatever the row points to, alive until the completion is taken.
int Submit(kestrow_pool* pool, kestrow_client* client, const Submission& s, char* response, void* tag = nullptr) {
  return SubmitOperation(pool, client, s.operation, response, s.text, s.list, s.number, s.password, tag);
}

// Polls until `count` completions have come (driving a pool without threads), for at most a
// minute: only a call that never completes takes that long.
std::vector<kestrow_completion> AwaitCompletions(kestrow_pool* pool, std::size_t count) {
  std::vector<kestrow_completion> done;
  const auto deadline = Clock::now() + 60s;
  while (done.size() < count && Clock::now() < deadline) {
    kestrow_completion batch[64];
    // Asks for up to 64 whatever the count, so a completion too many that is ready in the same
    // batch is taken as well and fails the size check below: waiting for 1 and getting 2 is an
    // error.
    const int got = PollPool(pool, batch, 64);
    done.insert(done.end(), batch, batch + got);
    if (got == 0) std::this_thread::sleep_for(1ms);
  }
  // Not fatal, and the vector may come back short. Callers therefore check its size first or read
  // it with at(), which throws where front() or [] would read past the end.
  EXPECT_EQ(done.size(), count) << "completions that never came";
  return done;
}

// Waits until the condition holds, for at most a minute. A pool without threads has to be passed
// in, or its calls stand still while this waits. The ASSERT at the end leaves only this helper, so
// the calling test goes on after a failure.
template <typename Condition>
void AwaitCondition(Condition&& condition, kestrow_pool* drivenPool = nullptr) {
  const auto deadline = Clock::now() + 60s;
  while (!condition() && Clock::now() < deadline) {
    // With no array and room for none, PollPool moves the calls on but hands over no completion,
    // so a later AwaitCompletions still finds them.
    if (drivenPool != nullptr) PollPool(drivenPool, nullptr, 0);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(condition()) << "waited a minute";
}

// Everything a host can read after a call.
struct Outcome {
  std::string text;
  // The length the call returned, or -1 on both sides for ServerChat, whose export returns
  // nothing.
  int result;
  int failure;
  int httpStatus;
  std::string errorText;
  int replySize;
  // Whether the buffer is unchanged from the shown length on. It is compared between the two ways
  // of calling, not required to be true: ServerChat is read with a shown length of 0, so its own
  // bytes count as a change in both.
  bool untouchedAfter;
};

// GoogleTest finds this by its name and argument type when an EXPECT_EQ on two outcomes fails, and
// prints readable fields in place of raw bytes.
void PrintTo(const Outcome& o, std::ostream* out) {
  *out << "{text " << o.text << ", result " << o.result << ", failure " << o.failure << ", HTTP " << o.httpStatus
       << ", error \"" << o.errorText << "\", reply size " << o.replySize << ", untouched " << o.untouchedAfter << "}";
}

// A field added to Outcome must be compared here as well, or a difference in it between the engine
// and the blocking export goes unnoticed.
bool operator==(const Outcome& a, const Outcome& b) {
  return a.text == b.text && a.result == b.result && a.failure == b.failure && a.httpStatus == b.httpStatus &&
         a.errorText == b.errorText && a.replySize == b.replySize && a.untouchedAfter == b.untouchedAfter;
}

// libcurl's message for a refused connection says how long it took; the rest must be equal.
std::string WithoutDigits(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }), text.end());
  return text;
}

// Must run before the next call on the client, which replaces the diagnostics read here. The
// result is what gets compared, while shown says how many bytes of the buffer to read; they differ
// for ServerChat, with -1 and 0.
Outcome Read(kestrow_client* client, const CanaryBuffer& buffer, int result, int shown) {
  return {buffer.Text(shown), result, LastFailure(client), LastHttpStatus(client),
          WithoutDigits(LastErrorText(client)), LastReplySize(client), buffer.UntouchedFrom(shown)};
}

// The port is read while the server still holds it, and the server is destroyed on return. What is
// left is a loopback port that was just in use and now has no listener, so a connection to it is
// refused.
int ClosedPort() {
  TestServer gone;
  return gone.port();
}

// One situation in which the whole operation table is run. The last two members have defaults, so
// a row names them only where the password or the endpoint is what goes wrong.
struct Condition {
  const char* name;
  ScriptedReply reply;
  int bound;                     // the response-buffer bound
  const char* password = "pw";   // in place of the table's
  bool refused = false;          // the endpoint is gone
};

// The blocking export of a submission, called with its arguments.
int CallBlocking(kestrow_client* c, const Submission& s, char* r) {
  // The exports take the same values in different orders: LiveLogRequest wants the number before
  // the buffer, and RawRequest and ServerChat want the text before it. Keeping the mapping in one
  // place lets the table describe an operation once for both ways of calling.
  switch (s.operation) {
    case KESTROW_OP_RAW_REQUEST: return RawRequest(c, s.text, r);
    case KESTROW_OP_PING_SERVER: return PingServer(c, r);
    case KESTROW_OP_SYNC_CHAT: return SyncChat(c, r, s.password);
    case KESTROW_OP_PLAYER_SYNC: return PlayerSyncRequest(c, r, s.password);
    case KESTROW_OP_GAME_SYNC: return GameSyncRequest(c, r, s.password);
    case KESTROW_OP_DISCONNECT_ALL: return DisconnectAllRequest(c, r, s.password);
    case KESTROW_OP_LOAD_NEXT_GAME: return LoadNextGameRequest(c, r, s.password);
    case KESTROW_OP_RESTART_GAME: return RestartGameRequest(c, r, s.password);
    case KESTROW_OP_LIST_LOG_FILES: return ListLogFilesRequest(c, r, s.password);
    case KESTROW_OP_MOD_LIST: return ModListRequest(c, r, s.password);
    case KESTROW_OP_GET_CONFIG: return GetConfigRequest(c, r, s.password);
    case KESTROW_OP_ANNOUNCE: return AnnounceRequest(c, r, s.text, s.password);
    // ServerChat returns nothing, so -1 stands for its result. The engine side of the comparison
    // uses the same -1 for operations that return no length.
    case KESTROW_OP_SERVER_CHAT: ServerChat(c, s.text, r, s.password); return -1;
    case KESTROW_OP_STATE_CHANGE: return StateChangeRequest(c, r, s.text, s.password);
    case KESTROW_OP_LIVE_LOG: return LiveLogRequest(c, s.number, r, s.password);
    case KESTROW_OP_GET_LOG_FILE: return GetLogFileRequest(c, r, s.text, s.password);
    case KESTROW_OP_DELETE_LOG_FILE: return DeleteLogFileRequest(c, r, s.text, s.password);
    case KESTROW_OP_BLACKLIST: return BlacklistRequest(c, r, s.list, s.number, s.password);
    case KESTROW_OP_UNBLACKLIST: return UnBlacklistRequest(c, r, s.list, s.number, s.password);
    case KESTROW_OP_KICK_PLAYER: return KickPlayerRequest(c, r, s.list, s.number, s.password);
    case KESTROW_OP_CONFIG_SYNC: return ConfigSyncRequest(c, r, s.list, s.number, s.password);
    default: ADD_FAILURE() << "no export for operation " << s.operation; return 0;
  }
}

// Each operation of the table, under each condition: the blocking export and the engine (with
// threads and without) give the same bytes, result and diagnostics, and post the same body.
TEST(Engine, EveryOperationGivesWhatTheBlockingExportGives) {
  // The cases cover success, failures found in the reply and failures before anything is sent. In
  // the bounded one the reply is 39 bytes even without its space, past the bound of 24. The byte
  // 0xFF occurs nowhere in valid UTF-8, so that password is refused before a request goes out.
  const std::vector<Condition> conditions = {
      {"a JSON reply out of order", {200, "{\"b\": 1, \"a\": [true, null]}"}, 1 << 16},
      {"an error status", {503, "{\"error\": \"busy\"}"}, 1 << 16},
      {"a reply that is not JSON", {502, "<html>bad gateway</html>"}, 1 << 16},
      {"a reply longer than the bound", {200, "{\"a\": \"0123456789012345678901234567890\"}"}, 24},
      {"a password that is not UTF-8", {200, "[1]"}, 1 << 16, "\xFF\xFE"},
      {"a refused connection", {200, "[1]"}, 1 << 16, "pw", true},
  };
  TestServer server;
  const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  for (const int threads : {2, 0}) {
    PoolPtr pool = MakeTestPool(threads);
    for (const auto& condition : conditions) {
      server.Reply(condition.reply);
      // One client serves all operations of a condition, by both ways of calling, so a call that
      // left the handle in a bad state would show in the next. It is destroyed before the pool,
      // which works because each submitted call is awaited first.
      ClientPtr client(MakeClient(condition.refused ? refusedUrl.c_str() : server.url().c_str()));
      SetResponseBufferSize(client.get(), condition.bound);
      for (const auto& operation : AllOperations()) {
        const std::string where = operation.name + ", " + condition.name + ", threads " + std::to_string(threads);
        Submission submission = operation.submission;
        // A null password marks an operation that takes none, and it has to stay null. Such an
        // operation therefore still posts under the condition whose password is not UTF-8.
        if (submission.password != nullptr) submission.password = condition.password;

        const std::size_t requestsBefore = server.RequestCount();
        CanaryBuffer blocking;
        const int blockingResult = CallBlocking(client.get(), submission, blocking.data());
        // Read at once, because the engine's call on the same client overwrites these diagnostics.
        // ServerChat gives no length here, so its bytes wait until the completion tells how many
        // there are.
        const Outcome expected = Read(client.get(), blocking, blockingResult, operation.returnsLength ? blockingResult : 0);
        // Taken from the server's count and not from the condition, since one condition can stop
        // some operations and let others through.
        const bool posted = server.RequestCount() > requestsBefore;
        const std::string postedBody = posted ? server.LastRequest().body : "";
        // The table's expected bodies are written for the password "pw", so they are checked only
        // under conditions that use it. Making one side a std::string compares the characters; two
        // char pointers would compare addresses.
        if (posted && condition.password == std::string("pw")) {
          EXPECT_EQ(postedBody, operation.expectedBody) << where;
        }

        CanaryBuffer engine;
        // Only the address matters: the completion must bring back this very pointer. The value is
        // not read.
        int tag = 7;
        ASSERT_EQ(Submit(pool.get(), client.get(), submission, engine.data(), &tag), KESTROW_OK) << where;
        const auto done = AwaitCompletions(pool.get(), 1);
        ASSERT_EQ(done.size(), 1u) << where;
        const kestrow_completion& completion = done.front();
        EXPECT_EQ(completion.client, client.get()) << where;
        EXPECT_EQ(completion.tag, &tag) << where;
        EXPECT_EQ(completion.response, engine.data()) << where;
        EXPECT_EQ(completion.failure, LastFailure(client.get())) << where;
        EXPECT_EQ(completion.httpStatus, LastHttpStatus(client.get())) << where;
        // ServerChat's export returns nothing: its bytes are compared, and the completion's
        // result counts them.
        const int engineResult = operation.returnsLength ? completion.result : -1;
        Outcome actual = Read(client.get(), engine, engineResult, operation.returnsLength ? completion.result : 0);
        EXPECT_EQ(actual, expected) << where;
        if (!operation.returnsLength) {
          EXPECT_EQ(engine.Text(completion.result), blocking.Text(completion.result)) << where;
          EXPECT_TRUE(engine.UntouchedFrom(completion.result)) << where;
          EXPECT_TRUE(blocking.UntouchedFrom(completion.result)) << where;
        }
        // Checks that the engine sent a request exactly when the blocking call did. With 5
        // requests before and a blocking call that posted, the count is 6, and the engine must
        // take it above 6. Where nothing was posted, it must not rise above 5.
        EXPECT_EQ(server.RequestCount() > requestsBefore + (posted ? 1 : 0), posted) << where << ": posted as often";
        if (posted) {
          EXPECT_EQ(server.LastRequest().body, postedBody) << where;
        }
      }
    }
  }
}

// ---- Many calls at once ----------------------------------------------------------------------

// Enough descriptors for `connections` sockets at both ends, and some to spare.
void AllowDescriptors(std::size_t connections) {
#if !defined(_WIN32)
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Client and server share this process, so a connection costs two descriptors: a thousand calls
  // need 2 * 1000 + 256 = 2256. The soft limit can be raised without privileges up to the hard
  // one, and it stays raised for the tests that follow.
  const rlim_t wanted = static_cast<rlim_t>(2 * connections + 256);
  if (limit.rlim_cur < wanted) {
    ASSERT_GE(limit.rlim_max, wanted) << "this test needs " << wanted << " file descriptors";
    limit.rlim_cur = wanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
#else
  static_cast<void>(connections);
#endif
}

// Clients that each post their own number to an echoing endpoint, and know their reply.
struct Fleet {
  // Deals the clients round the endpoints by remainder, so with 4 ports client 5 uses port 1. The
  // default limit of a minute replaces the handle's one second, which a crowd of calls on a slow
  // machine could exceed.
  Fleet(const FleetServer& server, std::size_t count, int timeoutMs = 60000) {
    for (std::size_t index = 0; index < count; ++index) {
      clients.emplace_back(MakeClient(server.url(index % server.ports().size()).c_str()));
      SetTimeout(clients.back().get(), timeoutMs);
      // Written without spaces, so the echoed reply can be compared with it byte for byte.
      requests.push_back("{\"call\":" + std::to_string(index) + "}");
      buffers.emplace_back(256);
      SetResponseBufferSize(clients.back().get(), buffers.back().bound());
    }
  }
  // The index travels in the tag as a pointer-sized number and is not an address to follow; call 0
  // has a null tag. Pointers into requests and buffers are taken only here, after the vectors have
  // stopped growing, so a reallocation cannot leave the engine with an old one.
  void SubmitAll(kestrow_pool* pool) {
    for (std::size_t index = 0; index < clients.size(); ++index) {
      ASSERT_EQ(SubmitOperation(pool, clients[index].get(), KESTROW_OP_RAW_REQUEST, buffers[index].data(),
                                requests[index].c_str(), nullptr, 0, nullptr, reinterpret_cast<void*>(index)),
                KESTROW_OK);
    }
  }
  // Every completion was its own call's and holds its own reply, once.
  void ExpectEachItsOwnReply(const std::vector<kestrow_completion>& done) {
    std::set<std::size_t> seen;
    for (const auto& completion : done) {
      const auto index = reinterpret_cast<std::size_t>(completion.tag);
      // Fatal, because the index comes from the completion and is used on the vectors just below.
      ASSERT_LT(index, clients.size());
      EXPECT_TRUE(seen.insert(index).second) << "call " << index << " completed twice";
      EXPECT_EQ(completion.client, clients[index].get());
      EXPECT_EQ(completion.failure, KESTROW_OK) << "call " << index << ": " << LastErrorText(completion.client);
      EXPECT_EQ(buffers[index].Text(completion.result), requests[index]);
      EXPECT_TRUE(buffers[index].UntouchedFrom(completion.result));
    }
    // With indexes in range and repeats reported above, an equal size proves that no call was left
    // out.
    EXPECT_EQ(seen.size(), clients.size());
  }
  // The three vectors run in parallel: entry i of each belongs to call i. The engine works on
  // these clients and buffers directly, so no call may be in flight when the fleet is destroyed.
  std::vector<ClientPtr> clients;
  std::vector<std::string> requests;
  std::vector<CanaryBuffer> buffers;
};

TEST(Engine, AThousandCallsAtOnceEachGetTheirOwnReply) {
  constexpr std::size_t kCalls = 1000;
  AllowDescriptors(kCalls);
  FleetServer server({1, 20ms, "", true});
  // Declared before the pool and so destroyed after it. If the test stops early, FreePool can
  // still deliver the cancelled calls into living clients and buffers.
  Fleet fleet(server, kCalls);
  PoolPtr pool = MakeTestPool(4);
  fleet.SubmitAll(pool.get());
  fleet.ExpectEachItsOwnReply(AwaitCompletions(pool.get(), kCalls));
  EXPECT_EQ(server.RequestCount(), kCalls);
  EXPECT_EQ(PoolCallsPending(pool.get()), 0);
}

// ---- Completions by callback and by polling -----------------------------------------------

struct Collector {
  // Guards the completions and thread ids below, since callbacks may come from several pool
  // threads at once.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<kestrow_completion> done;
  std::set<std::thread::id> threads;

  // Static, so that it can be passed as a plain function pointer; the collector comes back through
  // the context and must outlive the last callback. The completion is copied into the vector, so
  // nothing here keeps the pointer it was given.
  static void Take(const kestrow_completion* completion, void* context) {
    auto& self = *static_cast<Collector*>(context);
    std::lock_guard lock(self.mutex);
    self.done.push_back(*completion);
    self.threads.insert(std::this_thread::get_id());
    self.arrived.notify_all();
  }
  std::vector<kestrow_completion> Await(std::size_t count) {
    std::unique_lock lock(mutex);
    // The condition is tested before the first wait, so completions that came earlier count, and
    // again after each wake-up. A timeout is not fatal: the size check reports it and the caller
    // gets what has arrived.
    arrived.wait_for(lock, 60s, [&] { return done.size() >= count; });
    EXPECT_EQ(done.size(), count);
    return done;
  }
};

TEST(Engine, CompletesByCallbackOnAPoolThread) {
  FleetServer server({4, 10ms, "", true});
  Fleet fleet(server, 50);
  PoolPtr pool = MakeTestPool(3);
  Collector collector;
  // Set before anything is submitted, so that no completion can be queued for polling first.
  SetPoolCallback(pool.get(), &Collector::Take, &collector);
  fleet.SubmitAll(pool.get());
  fleet.ExpectEachItsOwnReply(collector.Await(50));
  EXPECT_EQ(collector.threads.count(std::this_thread::get_id()), 0u) << "a callback ran on the host's thread";
  EXPECT_LE(collector.threads.size(), 3u);
  kestrow_completion none[1];
  EXPECT_EQ(PollPool(pool.get(), none, 1), 0) << "the callback took every completion";
}

// Without threads, nothing moves but in PollPool, which never waits: a game loop's frame.
TEST(Engine, APoolWithoutThreadsIsDrivenByPollPool) {
  FleetServer server({2, 10ms, "", true});
  Fleet fleet(server, 20);
  PoolPtr pool = MakeTestPool(0);
  fleet.SubmitAll(pool.get());
  std::vector<kestrow_completion> done;
  const auto deadline = Clock::now() + 60s;
  auto longestPoll = Clock::duration::zero();
  while (done.size() < 20 && Clock::now() < deadline) {
    // Smaller than the 20 calls on purpose: taking them needs at least three frames, so
    // completions left over from one poll must still be there for the next.
    kestrow_completion batch[8];
    const auto start = Clock::now();
    const int got = PollPool(pool.get(), batch, 8);  // at most 8 a frame
    longestPoll = std::max(longestPoll, Clock::now() - start);
    done.insert(done.end(), batch, batch + got);
    std::this_thread::sleep_for(1ms);
  }
  fleet.ExpectEachItsOwnReply(done);
  EXPECT_LT(longestPoll, 5s) << "PollPool waited";  // generous: it never waits for the 10 ms delay

  // A callback runs inside PollPool, on the host's thread.
  Collector collector;
  SetPoolCallback(pool.get(), &Collector::Take, &collector);
  ASSERT_EQ(SubmitOperation(pool.get(), fleet.clients[0].get(), KESTROW_OP_RAW_REQUEST, fleet.buffers[0].data(),
                            "[0]", nullptr, 0, nullptr, nullptr),
            KESTROW_OK);
  // The lock is released when the condition returns, before PollPool is called. The callback runs
  // inside PollPool on this same thread and takes the same mutex, so holding it across the poll
  // would deadlock.
  AwaitCondition([&] { std::lock_guard lock(collector.mutex); return !collector.done.empty(); }, pool.get());
  EXPECT_EQ(collector.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(fleet.buffers[0].Text(collector.done.front().result), "[0]");
}

// An event loop waits on the ready handle: it fires when a completion is ready and is quiet
// again once PollPool has taken them all.
TEST(Engine, TheReadyHandleWakesAnEventLoop) {
  FleetServer server({1, 50ms, "", true});
  Fleet fleet(server, 3);
  PoolPtr pool = MakeTestPool(2);
  const intptr_t handle = PoolReadyHandle(pool.get());
  ASSERT_NE(handle, -1);
  EXPECT_EQ(PoolReadyHandle(nullptr), -1);
#if defined(_WIN32)
  const auto wait = [&](DWORD milliseconds) {
    return WaitForSingleObject(reinterpret_cast<HANDLE>(handle), milliseconds) == WAIT_OBJECT_0;
  };
#elif defined(__linux__)
  const int loop = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(loop, 0);
  epoll_event watched{};
  // Without EPOLLET the watch is level-triggered: it fires for as long as the handle is readable,
  // not once per change. A loop that takes only some of the completions is thus woken again for
  // the rest.
  watched.events = EPOLLIN;
  ASSERT_EQ(epoll_ctl(loop, EPOLL_CTL_ADD, static_cast<int>(handle), &watched), 0);
  const auto wait = [&](int milliseconds) {
    epoll_event fired{};
    return epoll_wait(loop, &fired, 1, milliseconds) == 1;
  };
#else
  const auto wait = [&](int milliseconds) {
    pollfd watched{static_cast<int>(handle), POLLIN, 0};
    return poll(&watched, 1, milliseconds) == 1;
  };
#endif
  EXPECT_FALSE(wait(0)) << "ready before anything was submitted";
  fleet.SubmitAll(pool.get());
  std::vector<kestrow_completion> done;
  while (done.size() < 3) {
    // This is also what ends the loop, which has no deadline of its own: a minute without a
    // wake-up leaves the test.
    ASSERT_TRUE(wait(60000)) << "the loop was never woken";
    kestrow_completion batch[3];
    const int got = PollPool(pool.get(), batch, 3);
    EXPECT_GT(got, 0) << "woken with nothing ready";
    done.insert(done.end(), batch, batch + got);
  }
  fleet.ExpectEachItsOwnReply(done);
  EXPECT_FALSE(wait(0)) << "still ready after every completion was taken";
#if defined(__linux__)
  // Closes only the epoll descriptor made here. The ready handle belongs to the pool.
  close(loop);
#endif
}

// ---- Cancelling, freeing, a busy handle ------------------------------------------------------

// An endpoint that takes requests and answers none within a test's time.
FleetServer::Options Silent(int endpoints = 1) { return {endpoints, std::chrono::hours(1), "{}", false}; }

TEST(Engine, CancelEndsACallInFlight) {
  FleetServer server(Silent());
  for (const int threads : {2, 0}) {
    PoolPtr pool = MakeTestPool(threads);
    // Ten minutes, far longer than the waits in this test, so the transfer limit cannot end the
    // call before the cancel does.
    Fleet fleet(server, 1, 600000);
    kestrow_client* client = fleet.clients[0].get();
    const std::size_t before = server.RequestCount();
    fleet.SubmitAll(pool.get());
    // Waits for the request to reach the server, so that the cancel meets a call truly in flight.
    // The count is compared with its earlier value because both passes share one server.
    AwaitCondition([&] { return server.RequestCount() > before; }, threads == 0 ? pool.get() : nullptr);
    // The 1 says a call was cancelled. Its completion still comes through the pool like any other
    // and has to be taken before the handle is free.
    EXPECT_EQ(CancelCall(pool.get(), client), 1);
    const auto done = AwaitCompletions(pool.get(), 1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].failure, KESTROW_CANCELLED);
    EXPECT_EQ(done[0].httpStatus, 0);
    EXPECT_EQ(fleet.buffers[0].Text(done[0].result), KESTROW_TEXT_TIMED_OUT);
    EXPECT_TRUE(fleet.buffers[0].UntouchedFrom(done[0].result));
    EXPECT_EQ(LastFailure(client), KESTROW_CANCELLED);
    EXPECT_STREQ(LastErrorText(client), "the call was cancelled before it ended");
    EXPECT_EQ(CancelCall(pool.get(), client), 0) << "nothing left to cancel";
    EXPECT_EQ(CancelCall(pool.get(), nullptr), 0);
    EXPECT_EQ(CancelCall(nullptr, client), 0);
    // The handle is free again.
    ASSERT_EQ(SubmitOperation(pool.get(), client, KESTROW_OP_PING_SERVER, fleet.buffers[0].data(), nullptr, nullptr, 0,
                              nullptr, nullptr),
              KESTROW_OK);
    // Cancelled straight after the submit, perhaps before anything was sent; it must still give
    // one completion marked cancelled.
    EXPECT_EQ(CancelCall(pool.get(), client), 1);
    EXPECT_EQ(AwaitCompletions(pool.get(), 1).at(0).failure, KESTROW_CANCELLED);
  }
}

// Freeing a pool cancels each call in flight and delivers it as cancelled: to the callback
// before FreePool returns, or, when polling, in each buffer and client. Every handle is idle
// afterwards, and (under the memory checkers) nothing leaks.
TEST(Engine, FreeingAPoolWithCallsInFlightDeliversEachAsCancelled) {
  constexpr std::size_t kCalls = 30;
  FleetServer server(Silent(3));
  for (const int threads : {3, 0}) {
    for (const bool byCallback : {true, false}) {
      const std::string where = "threads " + std::to_string(threads) + (byCallback ? ", callback" : ", polling");
      Fleet fleet(server, kCalls, 600000);
      Collector collector;
      // A plain pointer, because the test itself calls FreePool and then examines what it left.
      // The fleet and the collector are declared earlier and outlive it.
      kestrow_pool* pool = MakePool(threads);
      ASSERT_NE(pool, nullptr);
      if (byCallback) SetPoolCallback(pool, &Collector::Take, &collector);
      const std::size_t before = server.RequestCount();
      fleet.SubmitAll(pool);
      AwaitCondition([&] { return server.RequestCount() >= before + kCalls; }, threads == 0 ? pool : nullptr);
      EXPECT_EQ(PoolCallsPending(pool), static_cast<int>(kCalls)) << where;
      FreePool(pool);
      if (byCallback) {
        std::lock_guard lock(collector.mutex);
        EXPECT_EQ(collector.done.size(), kCalls) << where;
        for (const auto& completion : collector.done) EXPECT_EQ(completion.failure, KESTROW_CANCELLED) << where;
      }
      for (std::size_t index = 0; index < kCalls; ++index) {
        kestrow_client* client = fleet.clients[index].get();
        // When polling, the completions are gone with the pool and no result tells the length, so
        // 20 is the length of KESTROW_TEXT_TIMED_OUT and has to change with it.
        EXPECT_EQ(fleet.buffers[index].Text(20), KESTROW_TEXT_TIMED_OUT) << where;
        EXPECT_TRUE(fleet.buffers[index].UntouchedFrom(20)) << where;
        EXPECT_EQ(LastFailure(client), KESTROW_CANCELLED) << where;
        // The server stays silent, so an idle handle runs into this one millisecond and reports
        // KESTROW_TIMEOUT. A handle still held by the freed pool would report KESTROW_BUSY
        // instead.
        SetTimeout(client, 1);
        CanaryBuffer buffer;
        PingServer(client, buffer.data());
        EXPECT_EQ(LastFailure(client), KESTROW_TIMEOUT) << where << ": the handle is still busy";
      }
    }
  }
  // A callback that submits again while the pool is being freed is refused, and nothing waits.
  Fleet fleet(server, 1, 600000);
  struct Resubmit {
    Fleet* fleet;
    kestrow_pool* pool;
    // Starts at a value that is not the expected cause, so a callback that did not run fails the
    // check too.
    int cause = -1;
    static void Again(const kestrow_completion* completion, void* context) {
      auto& self = *static_cast<Resubmit*>(context);
      self.cause = SubmitOperation(self.pool, completion->client, KESTROW_OP_PING_SERVER, completion->response, nullptr,
                                   nullptr, 0, nullptr, nullptr);
    }
  } resubmit{&fleet, MakePool(2)};
  SetPoolCallback(resubmit.pool, &Resubmit::Again, &resubmit);
  fleet.SubmitAll(resubmit.pool);
  FreePool(resubmit.pool);
  EXPECT_EQ(resubmit.cause, KESTROW_CANCELLED);

  EXPECT_EQ(MakePool(-1), nullptr);
  EXPECT_EQ(MakePool(65), nullptr);
  FreePool(nullptr);
}

// One call in flight a handle: a second submit, or a blocking call, is refused at once and
// sends nothing; the call in flight is not disturbed.
TEST(Engine, ASecondSubmitOnABusyHandleIsRefused) {
  FleetServer server(Silent());
  PoolPtr pool = MakeTestPool(2);
  Fleet fleet(server, 1, 600000);
  kestrow_client* client = fleet.clients[0].get();
  fleet.SubmitAll(pool.get());
  AwaitCondition([&] { return server.RequestCount() == 1; });
  CanaryBuffer second;
  EXPECT_EQ(SubmitOperation(pool.get(), client, KESTROW_OP_PING_SERVER, second.data(), nullptr, nullptr, 0, nullptr,
                            nullptr),
            KESTROW_BUSY);
  EXPECT_TRUE(second.Untouched());
  // The refusal is written to the handle's diagnostics even though its first call is still
  // running.
  EXPECT_EQ(LastFailure(client), KESTROW_BUSY);
  EXPECT_EQ(PoolCallsPending(pool.get()), 1);
  EXPECT_EQ(second.Text(PingServer(client, second.data())), KESTROW_TEXT_TIMED_OUT);
  EXPECT_EQ(LastFailure(client), KESTROW_BUSY) << "a blocking call is refused too";
  // Arguments are checked before anything is sent: no completion follows a refusal.
  ClientPtr idle(MakeClient(server.url(0).c_str()));
  const char* const missing[] = {"a", nullptr};
  // The submits happen while this array is being initialised, in the order of its rows; the loop
  // below only compares the causes. The number 21 must stay one that no operation has, and the
  // last row's list has its NULL at the second of two entries.
  const struct {
    const char* name;
    int cause;
  } refusals[] = {
      {"no pool", SubmitOperation(nullptr, idle.get(), KESTROW_OP_PING_SERVER, second.data(), nullptr, nullptr, 0, nullptr, nullptr)},
      {"no client", SubmitOperation(pool.get(), nullptr, KESTROW_OP_PING_SERVER, second.data(), nullptr, nullptr, 0, nullptr, nullptr)},
      {"no buffer", SubmitOperation(pool.get(), idle.get(), KESTROW_OP_PING_SERVER, nullptr, nullptr, nullptr, 0, nullptr, nullptr)},
      {"unknown operation", SubmitOperation(pool.get(), idle.get(), 21, second.data(), nullptr, nullptr, 0, nullptr, nullptr)},
      {"negative operation", SubmitOperation(pool.get(), idle.get(), -1, second.data(), nullptr, nullptr, 0, nullptr, nullptr)},
      {"no password", SubmitOperation(pool.get(), idle.get(), KESTROW_OP_PLAYER_SYNC, second.data(), nullptr, nullptr, 0, nullptr, nullptr)},
      {"no text", SubmitOperation(pool.get(), idle.get(), KESTROW_OP_ANNOUNCE, second.data(), nullptr, nullptr, 0, "pw", nullptr)},
      {"no list", SubmitOperation(pool.get(), idle.get(), KESTROW_OP_KICK_PLAYER, second.data(), nullptr, nullptr, 2, "pw", nullptr)},
      {"a NULL entry", SubmitOperation(pool.get(), idle.get(), KESTROW_OP_KICK_PLAYER, second.data(), nullptr, missing, 2, "pw", nullptr)},
  };
  for (const auto& refusal : refusals) EXPECT_EQ(refusal.cause, KESTROW_INVALID_ARGUMENT) << refusal.name;
  // The first 20 bytes hold the text of the refused blocking call above; none of the refused
  // submits may have written beyond them.
  EXPECT_TRUE(second.UntouchedFrom(20));
  EXPECT_EQ(PoolCallsPending(pool.get()), 1) << "a refused submit left a call behind";
  EXPECT_EQ(server.RequestCount(), 1u) << "a refused call sent something";
  // The fleet is destroyed before the pool here, so the first call has to be ended and its
  // completion taken while its client and buffer still exist.
  EXPECT_EQ(CancelCall(pool.get(), client), 1);
  EXPECT_EQ(AwaitCompletions(pool.get(), 1).at(0).failure, KESTROW_CANCELLED);
}

// ---- A handle in a forked child --------------------------------------------------------------

#if !defined(_WIN32)
// A child forked while a thread of the parent (or a pool) was in a call on a handle finds the
// handle idle: its own calls on it work, over a connection of its own.
TEST(ForkedHost, AHandleInACallInTheParentIsIdleInTheChild) {
  std::atomic<bool> release{false};
  std::atomic<int> connections{0};
  RawServer server([&](int socket) {
    // Only the first connection since the counter was reset is held until release, and that is the
    // parent's. The child's comes second and is answered at once, so the server must handle the
    // two side by side.
    if (connections++ == 0) {
      while (!release) std::this_thread::sleep_for(1ms);
    }
    RawServer::Send(socket, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}");
  });
  for (const bool throughAPool : {false, true}) {
    const char* where = throughAPool ? "a pool's call" : "a thread's blocking call";
    release = false;
    connections = 0;
    ClientPtr client(MakeClient(server.url().c_str()));
    SetTimeout(client.get(), 60000);
    PoolPtr pool = MakeTestPool(1);
    CanaryBuffer first;
    std::thread caller;
    if (throughAPool) {
      ASSERT_EQ(SubmitOperation(pool.get(), client.get(), KESTROW_OP_PING_SERVER, first.data(), nullptr, nullptr, 0,
                                nullptr, nullptr),
                KESTROW_OK);
    } else {
      caller = std::thread([&] { PingServer(client.get(), first.data()); });
    }
    // The fork has to happen while the parent's call is under way; a connection at the server
    // shows that it is.
    AwaitCondition([&] { return connections == 1; });
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Only the forking thread exists in the child, and a failed EXPECT there would be recorded in
    // the child's copy alone. So it sends two numbers through the pipe and leaves by _exit, which
    // runs no destructors: those would free a pool whose thread is not there and destroy a
    // joinable std::thread.
    if (child == 0) {
      close(result[0]);
      SetTimeout(client.get(), 20000);
      char buffer[64];
      const int written = PingServer(client.get(), buffer);
      const int told[2] = {LastFailure(client.get()), written == 11 && std::memcmp(buffer, "{\"ok\":true}", 11) == 0};
      _exit(write(result[1], told, sizeof told) == sizeof told ? 0 : 1);
    }
    // With the parent's copy of the write end closed, a child that dies without a word gives end
    // of file, and the read below does not block for good.
    close(result[1]);
    int told[2] = {-1, 0};
    const bool heard = read(result[0], told, sizeof told) == sizeof told;
    close(result[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Only after the child has ended, so the parent's call was in flight during all of the child's
    // work.
    release = true;
    if (throughAPool) {
      AwaitCompletions(pool.get(), 1);
    } else {
      // Joined before the ASSERT below, since leaving the scope with a joinable thread would
      // terminate the program.
      caller.join();
    }
    EXPECT_EQ(first.Text(11), "{\"ok\":true}") << where << ": the parent's call was disturbed";
    ASSERT_TRUE(heard) << where << ": the child told nothing";
    EXPECT_EQ(told[0], KESTROW_OK) << where << ": the child found the handle busy";
    EXPECT_EQ(told[1], 1) << where << ": the child's reply";
  }
}
#endif

}  // namespace
}  // namespace kestrow::test
