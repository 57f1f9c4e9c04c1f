// The library behind real HTTP software: nginx (http, https, HTTP/2) and haproxy in front of the
// endpoint, lighttpd serving it as a CGI program, squid as a forward proxy (one asking for credentials too), all started by the tests
// on loopback from Debian's binaries. A long-lived handle keeps working across the servers' keep-alive time-outs,
// a change is carried out at most once however its connection dies, a failed transfer leaves no
// connection behind to be reused, and a failure through a proxy says which proxy and why.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrow.h"
#include "support/buffer.h"
#include "support/keep_alive_server.h"
#include "support/operations.h"
#include "support/real_servers.h"
#include "support/test_server.h"

namespace kestrow::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUpstreamBody = "{\"ok\": true}";
constexpr const char* kUpstreamReply = "{\"ok\":true}";  // as the library writes it
constexpr const char* kUnsure = "may or may not have carried it out";
constexpr int kGenerousLimitMs = 10000;  // for calls that must succeed on a loaded machine

struct ClientDeleter {
  void operator()(kestrow_client* client) const { FreeClient(client); }
};
using ClientPtr = std::unique_ptr<kestrow_client, ClientDeleter>;

ClientPtr MakeTestClient(const std::string& url, int limitMs = kGenerousLimitMs) {
  ClientPtr client(MakeClient(url.c_str()));
  if (client == nullptr) throw std::runtime_error("MakeClient gave no handle for " + url);
  SetTimeout(client.get(), limitMs);
  SetResponseBufferSize(client.get(), CanaryBuffer().bound());
  return client;
}

// An environment variable set for a scope; the value it had before comes back after.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

const Operation& Named(const std::string& name) {
  static const std::vector<Operation> all = AllOperations();
  for (const auto& operation : all) {
    if (operation.name == name) return operation;
  }
  throw std::runtime_error("no operation " + name);
}

// ---- One call, through the blocking export or through a pool -------------------------------

enum class Way { kBlocking, kEngine };

std::string WayName(Way way) { return way == Way::kBlocking ? "Blocking" : "Engine"; }
void PrintTo(Way way, std::ostream* out) { *out << WayName(way); }

// Everything a host reads after a call.
struct Outcome {
  std::string text;
  int failure;
  int httpStatus;
  std::string errorText;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{text \"" << o.text << "\", failure " << o.failure << ", HTTP " << o.httpStatus << ", error \""
             << o.errorText << "\"}";
}

class Caller {
 public:
  explicit Caller(Way way) : pool_(way == Way::kEngine ? MakePool(1) : nullptr) {
    if (way == Way::kEngine && pool_ == nullptr) throw std::runtime_error("MakePool(1) gave no pool");
  }
  ~Caller() { FreePool(pool_); }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  Outcome Call(kestrow_client* client, const Operation& operation) const {
    CanaryBuffer buffer;
    const int written = pool_ == nullptr ? CallBlocking(client, operation, buffer) : CallEngine(client, operation, buffer);
    return {buffer.Text(written), LastFailure(client), LastHttpStatus(client), LastErrorText(client)};
  }

 private:
  static int CallBlocking(kestrow_client* client, const Operation& operation, CanaryBuffer& buffer) {
    const int result = operation.call(client, buffer.data());
    return operation.returnsLength ? result : WrittenBefore(buffer);
  }

  // ServerChat returns nothing: what it wrote ends where the canary starts (neither the reply
  // nor the failure texts of these tests hold the canary byte).
  static int WrittenBefore(CanaryBuffer& buffer) {
    int written = 0;
    while (written < buffer.bound() && buffer.data()[written] != CanaryBuffer::kCanary) ++written;
    return written;
  }

  int CallEngine(kestrow_client* client, const Operation& operation, CanaryBuffer& buffer) const {
    const Submission& s = operation.submission;
    const int taken = SubmitOperation(pool_, client, s.operation, buffer.data(), s.text, s.list, s.number,
                                      s.password, nullptr);
    if (taken != KESTROW_OK) throw std::runtime_error(operation.name + " was not taken by the pool");
    const auto deadline = Clock::now() + 60s;
    kestrow_completion completion{};
    while (PollPool(pool_, &completion, 1) == 0) {
      if (Clock::now() > deadline) throw std::runtime_error(operation.name + " never completed");
      std::this_thread::sleep_for(1ms);
    }
    return completion.result;
  }

  kestrow_pool* pool_;
};

std::size_t CountContaining(const std::vector<RecordedRequest>& requests, const std::string& text) {
  std::size_t count = 0;
  for (const auto& request : requests) count += request.body.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// ---- Long-lived handles behind keep-alive servers ---------------------------------------------

// How a client reaches the upstream through one real server.
struct Route {
  std::unique_ptr<RealServer> server;
  std::string url;       // what the client is made for
  std::string proxy;     // http_proxy for the calls, or empty
  bool tls = false;      // trust the suite's certificate
  std::string protocol;  // what nginx tells the upstream the client spoke, or empty
};

struct Front {
  const char* name;
  std::function<Route(const TestServer& upstream, const SelfSignedCertificate& certificate)> start;
};

void PrintTo(const Front& front, std::ostream* out) { *out << front.name; }

Route ThroughNginx(const TestServer& upstream, const SelfSignedCertificate& certificate, bool tls, bool http2) {
  auto nginx = std::make_unique<Nginx>(
      Nginx::Options{upstream.port(), "1s", tls, http2, certificate.certificatePath, certificate.keyPath});
  const std::string url = nginx->url();
  return {std::move(nginx), url, "", tls, http2 ? "HTTP/2.0" : "HTTP/1.1"};
}

const Front kFronts[] = {
    {"NginxHttp", [](const TestServer& u, const SelfSignedCertificate& c) { return ThroughNginx(u, c, false, false); }},
    {"NginxHttps", [](const TestServer& u, const SelfSignedCertificate& c) { return ThroughNginx(u, c, true, false); }},
    {"NginxHttp2", [](const TestServer& u, const SelfSignedCertificate& c) { return ThroughNginx(u, c, true, true); }},
    {"Haproxy",
     [](const TestServer& u, const SelfSignedCertificate&) {
       auto haproxy = std::make_unique<Haproxy>(u.port(), "1s");
       const std::string url = haproxy->url();
       return Route{std::move(haproxy), url, "", false, ""};
     }},
    {"LighttpdCgi",
     [](const TestServer&, const SelfSignedCertificate&) {
       auto lighttpd = std::make_unique<Lighttpd>(kUpstreamBody, 1);
       const std::string url = lighttpd->url();
       return Route{std::move(lighttpd), url, "", false, ""};
     }},
    {"SquidForwardProxy",
     [](const TestServer& u, const SelfSignedCertificate&) {
       auto squid = std::make_unique<Squid>("1 second");
       const std::string proxy = squid->proxyUrl();
       return Route{std::move(squid), u.url(), proxy, false, ""};
     }},
};

// Idle gaps spread over [low, low + span) milliseconds, a different one before each call.
std::chrono::milliseconds Gap(int call, int low, int span) {
  return std::chrono::milliseconds(low + (call * 211) % span);  // 211 and the spans share no factor
}

std::string HeaderOf(const RecordedRequest& request, const std::string& name) {
  const auto found = request.headers.find(name);
  return found == request.headers.end() ? "" : found->second;
}

class BehindKeepAliveServers : public ::testing::TestWithParam<std::tuple<Front, Way>> {};

// Sixty calls, each after an idle gap around the server's one-second keep-alive time-out: some
// find their connection closed before they start, some race its closing, and every one of them
// must give the reply.
TEST_P(BehindKeepAliveServers, EveryCallAfterAnIdleGapSucceeds) {
  const auto& [front, way] = GetParam();
  TestServer upstream;
  upstream.Reply({200, kUpstreamBody});
  SelfSignedCertificate certificate;
  const Route route = front.start(upstream, certificate);
  std::optional<ScopedVariable> proxy;
  if (!route.proxy.empty()) proxy.emplace("http_proxy", route.proxy);
  const ClientPtr client = MakeTestClient(route.url);
  if (route.tls) SetCertificateAuthority(client.get(), certificate.certificatePath.c_str());
  const Caller caller(way);

  const char* const mix[] = {"PlayerSyncRequest", "PingServer", "AnnounceRequest", "KickPlayerRequest"};
  constexpr int kCalls = 60;
  int failed = 0;
  for (int call = 0; call < kCalls; ++call) {
    const auto gap = call == 0 ? 0ms : Gap(call, 800, 601);
    std::this_thread::sleep_for(gap);
    const Operation& operation = Named(mix[call % 4]);
    const Outcome outcome = caller.Call(client.get(), operation);
    const bool ok = outcome.failure == KESTROW_OK && outcome.text == kUpstreamReply;
    failed += ok ? 0 : 1;
    EXPECT_TRUE(ok) << "call " << call << " (" << operation.name << ") after " << gap.count()
                    << " ms idle: " << outcome;
  }
  EXPECT_EQ(failed, 0) << "of " << kCalls << " calls through " << front.name;
  if (!route.protocol.empty()) {
    EXPECT_EQ(HeaderOf(upstream.LastRequest(), "X-Client-Protocol"), route.protocol);
  }
}

INSTANTIATE_TEST_SUITE_P(
    RealServers, BehindKeepAliveServers,
    ::testing::Combine(::testing::ValuesIn(kFronts), ::testing::Values(Way::kBlocking, Way::kEngine)),
    [](const ::testing::TestParamInfo<std::tuple<Front, Way>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + WayName(std::get<1>(info.param));
    });

// ---- A change is carried out at most once ---------------------------------------------------

struct OperationCase {
  const char* name;
  bool changes;  // changes the game server's state: never sent twice
};

const OperationCase kOperations[] = {
    {"AnnounceRequest", true},      {"KickPlayerRequest", true},    {"BlacklistRequest", true},
    {"UnBlacklistRequest", true},   {"ServerChat", true},           {"StateChangeRequest", true},
    {"RestartGameRequest", true},   {"LoadNextGameRequest", true},  {"DisconnectAllRequest", true},
    {"DeleteLogFileRequest", true}, {"ConfigSyncRequest", true},    {"RawRequest", true},
    {"PingServer", false},          {"PlayerSyncRequest", false},   {"GameSyncRequest", false},
    {"ListLogFilesRequest", false}, {"GetLogFileRequest", false},   {"LiveLogRequest", false},
    {"ModListRequest", false},      {"GetConfigRequest", false},    {"SyncChat", false},
};

// Through the engine, a few of them.
const OperationCase kEngineOperations[] = {
    {"AnnounceRequest", true}, {"KickPlayerRequest", true}, {"PlayerSyncRequest", false}, {"GetLogFileRequest", false}};

std::vector<OperationCase> OperationsFor(Way way) {
  if (way == Way::kBlocking) return {std::begin(kOperations), std::end(kOperations)};
  return {std::begin(kEngineOperations), std::end(kEngineOperations)};
}

// A change whose connection died after it was sent fails, and says that the server may or may
// not have carried it out.
void ExpectUnsureFailure(const Outcome& outcome, const std::string& name) {
  EXPECT_EQ(outcome.failure, KESTROW_TRANSFER) << name << ": " << outcome;
  EXPECT_EQ(outcome.text, KESTROW_TEXT_TIMED_OUT) << name;
  EXPECT_NE(outcome.errorText.find(kUnsure), std::string::npos) << name << ": " << outcome;
}

// The requests the upstream read during one call, each checked to be that call's request.
std::size_t ArrivalsOf(const KeepAliveServer& upstream, std::size_t before, const Operation& operation) {
  const auto bodies = upstream.Bodies();
  for (std::size_t i = before; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], operation.expectedBody) << operation.name;
  return bodies.size() - before;
}

class CarriedOutAtMostOnce : public ::testing::TestWithParam<Way> {};

// The upstream answers the first request on each connection and drops the connection on the
// next one, once it has read it whole. Each operation goes on a connection that has carried one
// answered call: a reading call is sent again on a fresh connection and succeeds; a change is
// never sent again, and when it fails it says it may or may not have been carried out.
TEST_P(CarriedOutAtMostOnce, OnAKeptConnectionThatDiesUnderTheRequest) {
  KeepAliveServer upstream([](std::size_t place) {
    return place == 0 ? KeepAliveServer::Action::kAnswer : KeepAliveServer::Action::kDrop;
  }, kUpstreamBody);
  const ClientPtr client = MakeTestClient(upstream.url());
  const Caller caller(GetParam());
  for (const auto& c : OperationsFor(GetParam())) {
    // A reading call first, so that the handle holds a connection with one answer on it.
    const Outcome primed = caller.Call(client.get(), Named("PingServer"));
    EXPECT_EQ(primed.failure, KESTROW_OK) << "before " << c.name << ": " << primed;
    const std::size_t before = upstream.RequestCount();
    const Operation& operation = Named(c.name);
    const Outcome outcome = caller.Call(client.get(), operation);
    const std::size_t arrivals = ArrivalsOf(upstream, before, operation);
    if (c.changes) {
      EXPECT_EQ(arrivals, 1u) << c.name << " reached the upstream " << arrivals << " times: " << outcome;
      if (outcome.failure != KESTROW_OK) ExpectUnsureFailure(outcome, c.name);
    } else {
      EXPECT_GE(arrivals, 1u) << c.name;
      EXPECT_LE(arrivals, 2u) << c.name;
      EXPECT_EQ(outcome.failure, KESTROW_OK) << c.name << ": " << outcome;
      EXPECT_EQ(outcome.text, kUpstreamReply) << c.name;
    }
  }
}

// The upstream drops every connection once it has read the request: nothing succeeds, a change
// reaches it once, a reading call at most twice.
TEST_P(CarriedOutAtMostOnce, AtAnUpstreamThatDropsEveryRequest) {
  KeepAliveServer upstream([](std::size_t) { return KeepAliveServer::Action::kDrop; }, kUpstreamBody);
  const ClientPtr client = MakeTestClient(upstream.url());
  const Caller caller(GetParam());
  for (const auto& c : OperationsFor(GetParam())) {
    const std::size_t before = upstream.RequestCount();
    const Operation& operation = Named(c.name);
    const Outcome outcome = caller.Call(client.get(), operation);
    const std::size_t arrivals = ArrivalsOf(upstream, before, operation);
    EXPECT_GE(arrivals, 1u) << c.name;
    EXPECT_LE(arrivals, c.changes ? 1u : 2u) << c.name << ": " << outcome;
    if (c.changes) {
      ExpectUnsureFailure(outcome, c.name);
    } else {
      EXPECT_EQ(outcome.failure, KESTROW_TRANSFER) << c.name << ": " << outcome;
      EXPECT_EQ(outcome.text, KESTROW_TEXT_TIMED_OUT) << c.name;
    }
  }
}

// ---- A failed transfer leaves no connection behind -------------------------------------------

// The upstream answers the first request on a
// connection and holds the second without answering until the client gives up. The call after
// that time-out gets a fresh connection, and its reply.
class AfterAFailedTransfer : public ::testing::TestWithParam<Way> {};

TEST_P(AfterAFailedTransfer, TheNextCallOpensAFreshConnection) {
  KeepAliveServer upstream([](std::size_t place) {
    return place == 0 ? KeepAliveServer::Action::kAnswer : KeepAliveServer::Action::kStall;
  }, kUpstreamBody);
  const ClientPtr client = MakeTestClient(upstream.url(), 500);
  const Caller caller(GetParam());
  const Operation& players = Named("PlayerSyncRequest");
  EXPECT_EQ(caller.Call(client.get(), players).failure, KESTROW_OK);
  const Outcome stalled = caller.Call(client.get(), players);
  EXPECT_EQ(stalled.failure, KESTROW_TIMEOUT) << stalled;
  EXPECT_EQ(stalled.text, KESTROW_TEXT_TIMED_OUT);
  const Outcome after = caller.Call(client.get(), players);
  EXPECT_EQ(after.failure, KESTROW_OK) << after;
  EXPECT_EQ(after.text, kUpstreamReply);
  EXPECT_EQ(upstream.Connections(), 2) << "the call after the time-out went on a connection of its own";
}

// The same after a call through a pool that is cancelled while the upstream holds it.
TEST(AfterAFailedTransferEngine, TheCallAfterACancelledOneOpensAFreshConnection) {
  KeepAliveServer upstream([](std::size_t place) {
    return place == 0 ? KeepAliveServer::Action::kAnswer : KeepAliveServer::Action::kStall;
  }, kUpstreamBody);
  const ClientPtr client = MakeTestClient(upstream.url());
  const std::unique_ptr<kestrow_pool, void (*)(kestrow_pool*)> owned(MakePool(1), FreePool);
  kestrow_pool* pool = owned.get();
  ASSERT_NE(pool, nullptr);
  const Operation& players = Named("PlayerSyncRequest");
  const auto await = [pool] {
    kestrow_completion completion{};
    const auto deadline = Clock::now() + 60s;
    while (PollPool(pool, &completion, 1) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return completion.failure;
  };
  const auto submit = [&](CanaryBuffer& buffer) {
    const Submission& s = players.submission;
    return SubmitOperation(pool, client.get(), s.operation, buffer.data(), s.text, s.list, s.number, s.password, nullptr);
  };
  CanaryBuffer first, held, after;
  ASSERT_EQ(submit(first), KESTROW_OK);
  EXPECT_EQ(await(), KESTROW_OK);
  ASSERT_EQ(submit(held), KESTROW_OK);
  const auto deadline = Clock::now() + 60s;
  while (upstream.RequestCount() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(CancelCall(pool, client.get()), 1);
  EXPECT_EQ(await(), KESTROW_CANCELLED);
  ASSERT_EQ(submit(after), KESTROW_OK);
  EXPECT_EQ(await(), KESTROW_OK) << LastErrorText(client.get());
  EXPECT_EQ(upstream.Connections(), 2) << "the call after the cancelled one went on a connection of its own";
}

std::string NameOfWay(const ::testing::TestParamInfo<Way>& info) { return WayName(info.param); }

INSTANTIATE_TEST_SUITE_P(Ways, CarriedOutAtMostOnce, ::testing::Values(Way::kBlocking, Way::kEngine), NameOfWay);
INSTANTIATE_TEST_SUITE_P(Ways, AfterAFailedTransfer, ::testing::Values(Way::kBlocking, Way::kEngine), NameOfWay);

// ---- Changes behind nginx across its keep-alive time-out ---------------------------------------

// A change that carries a text of its own, by which the upstream's requests are counted.
Operation ChangeCarrying(const std::string& note, bool announce) {
  Operation change = Named(announce ? "AnnounceRequest" : "StateChangeRequest");
  change.call = [&note, announce](kestrow_client* c, char* r) {
    return announce ? AnnounceRequest(c, r, note.c_str(), "pw") : StateChangeRequest(c, r, note.c_str(), "pw");
  };
  change.submission.text = note.c_str();
  return change;
}

class ChangesBehindNginx : public ::testing::TestWithParam<std::tuple<bool, Way>> {};

// nginx closes a connection idle for a second: changes after idle gaps around that time-out all
// succeed, and each reaches the upstream exactly once.
TEST_P(ChangesBehindNginx, AcrossItsKeepAliveTimeOutEachArrivesOnce) {
  const auto& [tls, way] = GetParam();
  TestServer upstream;
  upstream.Reply({200, kUpstreamBody});
  SelfSignedCertificate certificate;
  Nginx::Options options;
  options.upstreamPort = upstream.port();
  options.tls = tls;
  options.certificatePath = certificate.certificatePath;
  options.keyPath = certificate.keyPath;
  const Nginx nginx(options);
  const ClientPtr client = MakeTestClient(nginx.url());
  if (tls) SetCertificateAuthority(client.get(), certificate.certificatePath.c_str());
  const Caller caller(way);
  constexpr int kCalls = 30;
  for (int call = 0; call < kCalls; ++call) {
    const auto gap = call == 0 ? 0ms : Gap(call, 900, 601);
    std::this_thread::sleep_for(gap);
    const std::string note = "note-" + std::to_string(call);
    const Operation change = ChangeCarrying(note, call % 2 == 0);
    const Outcome outcome = caller.Call(client.get(), change);
    EXPECT_EQ(outcome.failure, KESTROW_OK) << "call " << call << " (" << change.name << ") after " << gap.count()
                                           << " ms idle: " << outcome;
    EXPECT_EQ(CountContaining(upstream.Requests(), "\"" + note + "\""), 1u) << note << " (" << change.name << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(
    RealServers, ChangesBehindNginx, ::testing::Combine(::testing::Bool(), ::testing::Values(Way::kBlocking, Way::kEngine)),
    [](const ::testing::TestParamInfo<std::tuple<bool, Way>>& info) {
      return std::string(std::get<0>(info.param) ? "Https" : "Http") + "_" + WayName(std::get<1>(info.param));
    });

// ---- Failures through a proxy say which proxy --------------------------------------------------

void ExpectContains(const std::string& text, const std::string& part, const std::string& context) {
  EXPECT_NE(text.find(part), std::string::npos) << context << ": \"" << part << "\" not in \"" << text << "\"";
}

void ExpectNamesTheProxy(const Outcome& outcome, int proxyPort, const std::string& context) {
  ExpectContains(outcome.errorText, "proxy", context);
  ExpectContains(outcome.errorText, "127.0.0.1:" + std::to_string(proxyPort), context);
}

struct RefusingProxyCase {
  const char* variable;
  const char* credentials;  // before the proxy's address in its URL
};

TEST(ThroughAProxy, ARefusingProxyIsNamedWithTheVariableThatNamedIt) {
  TestServer upstream;
  upstream.Reply({200, kUpstreamBody});
  const RefusingProxyCase cases[] = {{"http_proxy", ""}, {"all_proxy", ""}, {"http_proxy", "puser:ppass@"}};
  for (const auto& c : cases) {
    const int port = FreeLoopbackPort();
    const std::string context = std::string(c.variable) + "=http://" + c.credentials + "127.0.0.1:" + std::to_string(port);
    const ScopedVariable proxy(c.variable, "http://" + std::string(c.credentials) + "127.0.0.1:" + std::to_string(port));
    const ClientPtr client = MakeTestClient(upstream.url());
    const Outcome outcome = Caller(Way::kBlocking).Call(client.get(), Named("PingServer"));
    EXPECT_EQ(outcome.failure, KESTROW_CONNECT) << context << ": " << outcome;
    EXPECT_EQ(outcome.text, KESTROW_TEXT_TIMED_OUT) << context;
    ExpectNamesTheProxy(outcome, port, context);
    ExpectContains(outcome.errorText, c.variable, context);
    if (*c.credentials != '\0') {
      EXPECT_EQ(outcome.errorText.find("ppass"), std::string::npos) << context << ": " << outcome;
      ExpectContains(outcome.errorText, "***", context);
    }
  }
  EXPECT_EQ(upstream.RequestCount(), 0u) << "nothing went around the proxy";
}

TEST(ThroughAProxy, AProxyThatNeverAnswersTimesOutAndIsNamed) {
  TestServer upstream;
  KeepAliveServer silent([](std::size_t) { return KeepAliveServer::Action::kStall; });
  const ScopedVariable proxy("http_proxy", "http://127.0.0.1:" + std::to_string(silent.port()));
  const ClientPtr client = MakeTestClient(upstream.url(), 500);
  const Outcome outcome = Caller(Way::kBlocking).Call(client.get(), Named("PingServer"));
  EXPECT_EQ(outcome.failure, KESTROW_TIMEOUT) << outcome;
  EXPECT_EQ(outcome.text, KESTROW_TEXT_TIMED_OUT);
  ExpectNamesTheProxy(outcome, silent.port(), "silent proxy");
  EXPECT_EQ(silent.RequestCount(), 1u) << "the request went to the proxy";
}

struct AuthenticatingProxyCase {
  const char* name;
  const char* credentials;  // before the proxy's address in its URL
  kestrow_failure failure;  // KESTROW_BAD_REPLY: the proxy's 407 page; KESTROW_OK: passed on
};

// A squid that asks for a user name and password: without them, or with a wrong password, the
// call ends with the proxy's 407, said to be the proxy's, and the password given never shows.
TEST(ThroughAProxy, AProxyThatAsksForCredentialsIsNamedWithIts407) {
  TestServer upstream;
  upstream.Reply({200, kUpstreamBody});
  const Squid squid("puser", "rightpass");
  const AuthenticatingProxyCase cases[] = {{"no credentials", "", KESTROW_BAD_REPLY},
                                           {"a wrong password", "puser:ppass@", KESTROW_BAD_REPLY},
                                           {"the right ones", "puser:rightpass@", KESTROW_OK}};
  for (const auto& c : cases) {
    const ScopedVariable proxy("http_proxy", "http://" + std::string(c.credentials) + "127.0.0.1:" +
                                                 std::to_string(squid.port()));
    const ClientPtr client = MakeTestClient(upstream.url());
    const Outcome outcome = Caller(Way::kBlocking).Call(client.get(), Named("PingServer"));
    EXPECT_EQ(outcome.failure, c.failure) << c.name << ": " << outcome << "\n" << squid.Output();
    if (c.failure == KESTROW_OK) {
      EXPECT_EQ(outcome.text, kUpstreamReply) << c.name;
      continue;
    }
    EXPECT_EQ(outcome.httpStatus, 407) << c.name << ": " << outcome;
    ExpectNamesTheProxy(outcome, squid.port(), c.name);
    ExpectContains(outcome.errorText, "answered HTTP 407 and asks for credentials", c.name);
    EXPECT_EQ(outcome.errorText.find("ppass"), std::string::npos) << c.name << ": " << outcome;
    EXPECT_EQ(outcome.errorText.find("rightpass"), std::string::npos) << c.name << ": " << outcome;
    if (*c.credentials != '\0') ExpectContains(outcome.errorText, "***", c.name);
  }
  EXPECT_EQ(upstream.RequestCount(), 1u) << "only the call with the right credentials was passed on";
}

}  // namespace
}  // namespace kestrow::test
