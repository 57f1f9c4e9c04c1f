// Why a call failed and which HTTP status it saw, each cause produced for real on loopback; and
// the per-handle transfer limit.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/client_fixture.h"
#include "support/hermetic_lookups.h"

namespace kestrow::test {
namespace {

struct CauseCase {
  const char* name;
  std::function<std::string()> url;             // the endpoint the client is made for
  std::function<int(kestrow_client*, char*)> call;
  kestrow_failure cause;
  int httpStatus;
  std::string written;
  // How LastErrorText begins, where the row says; after a failure it is never empty.
  std::string errorText = "";
  bool wholeErrorText = false;  // errorText is all of LastErrorText, not only how it begins
};

int Ping(kestrow_client* client, char* response) { return PingServer(client, response); }

// `prefix`, then `count` times `c`, then `suffix`: built by appending (GCC 12 warns, wrongly, of
// overlapping copies in a literal + std::string chain on some targets).
std::string Repeated(std::string_view prefix, std::size_t count, char c, std::string_view suffix = {}) {
  std::string text(prefix);
  text.append(count, c);
  text.append(suffix);
  return text;
}

// Names the proxy of later http calls (libcurl's http_proxy), or none for nullptr.
void UseProxy(const char* proxy) {
#if defined(_WIN32)
  _putenv_s("http_proxy", proxy != nullptr ? proxy : "");
#else
  if (proxy != nullptr) {
    setenv("http_proxy", proxy, 1);
  } else {
    unsetenv("http_proxy");
  }
#endif
}

TEST(Diagnostics, EachCauseIsReportedWithTheTextItAlwaysHad) {
  TestServer ok, notJson, hostileNotJson, localisedNotJson, shownWhole, cutShort, errorStatus, slow, dropping;
  ok.Reply({200, R"({"pong": true})"});
  notJson.Reply({200, "<html>"});
  hostileNotJson.Reply({200, Repeated("\x1b]0;owned\x07", 100, 'y')});
  // The excerpt shows a reply's first 64 bytes, and marks one that goes on past them with "...".
  shownWhole.Reply({200, Repeated("<", 63, 'z')});
  cutShort.Reply({200, Repeated("<", 64, 'z')});
  localisedNotJson.Reply({200, "<p>Erreur \xC3\xA9 C:\\srv \x7F</p>"});
  errorStatus.Reply({503, R"({"error": "busy"})"});
  slow.Reply({200, "{}", std::chrono::milliseconds(3000)});
  dropping.Reply({200, "{\"lines\":[\"" + std::string(200000, 'x') + "\"]}", {}, true});
  int closedPort;
  {
    TestServer gone;
    closedPort = gone.port();
  }
  const std::string timedOut = KESTROW_TEXT_TIMED_OUT;
  const auto at = [](const TestServer& server) { return [&server] { return server.url(); }; };

  std::vector<CauseCase> cases = {
      {"reply", at(ok), Ping, KESTROW_OK, 200, R"({"pong":true})"},
      {"error status with JSON", at(errorStatus), Ping, KESTROW_OK, 503, R"({"error":"busy"})"},
      {"server waits", at(slow), Ping, KESTROW_TIMEOUT, 0, timedOut, "Operation timed out after "},
      {"closed port", [&] { return "http://127.0.0.1:" + std::to_string(closedPort) + "/"; }, Ping,
       KESTROW_CONNECT, 0, timedOut, "Failed to connect to 127.0.0.1 port "},
      {"dropped mid-reply", at(dropping), Ping, KESTROW_TRANSFER, 0, timedOut, "transfer closed with "},
      {"unsupported scheme", [] { return std::string("gopher0://127.0.0.1/"); }, Ping,
       KESTROW_TRANSFER, 0, timedOut},
      {"reply not JSON", at(notJson), Ping, KESTROW_BAD_REPLY, 200, KESTROW_TEXT_INVALID_REPLY,
       "the reply was not JSON (6 bytes): <html>", true},
      // A server's bytes never reach a person's terminal as they are, and a long reply is cut:
      // 64 bytes shown (an escaped byte counts as one), then "...".
      {"reply not JSON, with control bytes", at(hostileNotJson), Ping, KESTROW_BAD_REPLY, 200,
       KESTROW_TEXT_INVALID_REPLY,
       Repeated("the reply was not JSON (110 bytes): \\x1b]0;owned\\x07", 54, 'y', "..."), true},
      {"reply not JSON, 64 bytes: shown whole, unmarked", at(shownWhole), Ping, KESTROW_BAD_REPLY, 200,
       KESTROW_TEXT_INVALID_REPLY, Repeated("the reply was not JSON (64 bytes): <", 63, 'z'), true},
      {"reply not JSON, 65 bytes: 64 shown, then the mark", at(cutShort), Ping, KESTROW_BAD_REPLY, 200,
       KESTROW_TEXT_INVALID_REPLY, Repeated("the reply was not JSON (65 bytes): <", 63, 'z', "..."), true},
      // Bytes past ASCII shown whole, one \xNN each; the backslash and DEL escaped too.
      {"reply not JSON, with UTF-8, a backslash and DEL", at(localisedNotJson), Ping,
       KESTROW_BAD_REPLY, 200, KESTROW_TEXT_INVALID_REPLY,
       "the reply was not JSON (25 bytes): <p>Erreur \\xc3\\xa9 C:\\x5csrv \\x7f</p>", true},
      {"password not UTF-8", at(ok),
       [](kestrow_client* c, char* r) { return PlayerSyncRequest(c, r, "\xFF"); }, KESTROW_BAD_REQUEST,
       0, KESTROW_TEXT_INVALID_UTF8, KESTROW_TEXT_INVALID_UTF8},
      {"bound too small", at(ok),
       [](kestrow_client* c, char* r) {
         SetResponseBufferSize(c, 5);
         return PingServer(c, r);
       },
       KESTROW_TOO_LARGE, 200, "", KESTROW_TEXT_TOO_LARGE},
      {"null text", at(ok), [](kestrow_client* c, char* r) { return RawRequest(c, nullptr, r); },
       KESTROW_INVALID_ARGUMENT, 0, "", "a required argument is NULL"},
  };
#if defined(CPPHTTPLIB_OPENSSL_SUPPORT)
  SelfSignedCertificate certificate;
  TestServer untrusted(certificate.certificatePath, certificate.keyPath);
  cases.push_back({"untrusted certificate", at(untrusted), Ping, KESTROW_TLS, 0, timedOut});
#endif
  for (const auto& c : cases) {
    kestrow_client* client = MakeClient(c.url().c_str());
    // A generous limit, so that a slow run (valgrind, sanitizers) still shows each cause; the
    // time-out case keeps the default one second.
    if (c.cause != KESTROW_TIMEOUT) SetTimeout(client, 20000);
    CanaryBuffer buffer;
    SetResponseBufferSize(client, buffer.bound());
    const int written = c.call(client, buffer.data());
    EXPECT_EQ(buffer.Text(written), c.written) << c.name;
    EXPECT_EQ(LastFailure(client), c.cause) << c.name;
    EXPECT_EQ(LastHttpStatus(client), c.httpStatus) << c.name;
    const std::string errorText = LastErrorText(client);
    if (c.cause == KESTROW_OK) {
      EXPECT_EQ(errorText, "") << c.name;
    } else {
      EXPECT_NE(errorText, "") << c.name;
    }
    EXPECT_EQ(c.wholeErrorText ? errorText : errorText.substr(0, c.errorText.size()), c.errorText) << c.name;
    FreeClient(client);
  }
}

// A name that cannot resolve (as .invalid never does), the endpoint's or the proxy's it goes
// through: only where the lookup stays on the machine, since the machine's own resolver may answer
// late or not at all.
TEST(Diagnostics, AnUnresolvableNameIsReportedAsNotResolved) {
  KESTROW_SKIP_UNLESS_LOOKUPS_ARE_HERMETIC();
  TestServer neverReached;
  struct Case {
    const char* name;
    std::string url;
    const char* proxy;  // http_proxy during the call; nullptr: none
    std::string errorText;
  };
  const Case cases[] = {
      {"the endpoint's name", "http://kestrow-test.invalid/", nullptr,
       "Could not resolve host: kestrow-test.invalid"},
      {"the proxy's name", neverReached.url(), "http://kestrow-proxy.invalid:3128/",
       "via the proxy kestrow-proxy.invalid:3128 (from http_proxy): Could not resolve proxy: kestrow-proxy.invalid"},
  };
  for (const Case& c : cases) {
    // The suite's entry point clears every proxy variable; this one is the test's own.
    UseProxy(c.proxy);
    kestrow_client* client = MakeClient(c.url.c_str());
    SetTimeout(client, 20000);
    CanaryBuffer buffer;
    SetResponseBufferSize(client, buffer.bound());
    const int written = PingServer(client, buffer.data());
    UseProxy(nullptr);
    EXPECT_EQ(buffer.Text(written), KESTROW_TEXT_TIMED_OUT) << c.name;
    EXPECT_TRUE(buffer.UntouchedFrom(written)) << c.name;
    EXPECT_EQ(LastFailure(client), KESTROW_RESOLVE) << c.name;
    EXPECT_EQ(LastHttpStatus(client), 0) << c.name;
    EXPECT_EQ(std::string(LastErrorText(client)), c.errorText) << c.name;
    FreeClient(client);
  }
  EXPECT_EQ(neverReached.RequestCount(), 0u);
}

TEST_F(ClientTest, EachCallReplacesTheLastCallsDiagnostics) {
  EXPECT_EQ(LastFailure(nullptr), KESTROW_INVALID_ARGUMENT);
  EXPECT_EQ(LastHttpStatus(nullptr), 0);
  ServerAnswers("{}", 201);
  PingServer(client, buffer.data());
  EXPECT_EQ(LastFailure(client), KESTROW_OK);
  EXPECT_EQ(LastHttpStatus(client), 201);
  PlayerSyncRequest(client, buffer.data(), "\xFF");  // sends nothing
  EXPECT_EQ(LastFailure(client), KESTROW_BAD_REQUEST);
  EXPECT_EQ(LastHttpStatus(client), 0);
  PingServer(client, buffer.data());
  EXPECT_EQ(LastFailure(client), KESTROW_OK);
}

TEST(TransferLimit, IsSetPerHandleAndRestoredByZero) {
  TestServer slow;
  slow.Reply({200, "[\"late\"]", std::chrono::milliseconds(2000)});
  kestrow_client* patient = MakeClient(slow.url().c_str());
  kestrow_client* standard = MakeClient(slow.url().c_str());
  SetTimeout(nullptr, 8000);  // no effect, no crash
  SetTimeout(patient, 8000);  // four times the server's delay
  CanaryBuffer a, b;
  EXPECT_EQ(a.Text(PingServer(patient, a.data())), "[\"late\"]");
  EXPECT_EQ(LastFailure(patient), KESTROW_OK);
  EXPECT_EQ(b.Text(PingServer(standard, b.data())), KESTROW_TEXT_TIMED_OUT);
  EXPECT_EQ(LastFailure(standard), KESTROW_TIMEOUT);
  SetTimeout(patient, 0);
  EXPECT_EQ(a.Text(PingServer(patient, a.data())), KESTROW_TEXT_TIMED_OUT);
  FreeClient(patient);
  FreeClient(standard);
}

// The default limit is one second: a reply that comes after one and a half seconds is too late
// for a new handle, and the call ends no sooner than the limit.
TEST(TransferLimit, DefaultsToOneSecond) {
  TestServer slow;
  slow.Reply({200, "[\"late\"]", std::chrono::milliseconds(1500)});
  kestrow_client* client = MakeClient(slow.url().c_str());
  CanaryBuffer buffer;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(buffer.Text(PingServer(client, buffer.data())), KESTROW_TEXT_TIMED_OUT);
  // Not before about a second (libcurl keeps time on a clock of its own, which may run a
  // fraction of a millisecond apart from this one).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(LastFailure(client), KESTROW_TIMEOUT);
  FreeClient(client);
}

}  // namespace
}  // namespace kestrow::test
