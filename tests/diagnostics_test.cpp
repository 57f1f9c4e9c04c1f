// Why a call failed and which HTTP status it saw, each cause produced for real on loopback; and
// the per-handle transfer limit.
#include <gtest/gtest.h>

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
};

int Ping(kestrow_client* client, char* response) { return PingServer(client, response); }

TEST(Diagnostics, EachCauseIsReportedWithTheTextItAlwaysHad) {
  TestServer ok, notJson, hostileNotJson, localisedNotJson, errorStatus, slow, dropping;
  ok.Reply({200, R"({"pong": true})"});
  notJson.Reply({200, "<html>"});
  hostileNotJson.Reply({200, "\x1b]0;owned\x07" + std::string(100, 'y')});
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
       "the reply was not JSON (6 bytes): <html>"},
      // A server's bytes never reach a person's terminal as they are, and a long reply is cut.
      {"reply not JSON, with control bytes", at(hostileNotJson), Ping, KESTROW_BAD_REPLY, 200,
       KESTROW_TEXT_INVALID_REPLY,
       "the reply was not JSON (110 bytes): \\x1b]0;owned\\x07" + std::string(54, 'y') + "..."},
      // Bytes past ASCII shown whole, one \xNN each; the backslash and DEL escaped too.
      {"reply not JSON, with UTF-8, a backslash and DEL", at(localisedNotJson), Ping,
       KESTROW_BAD_REPLY, 200, KESTROW_TEXT_INVALID_REPLY,
       "the reply was not JSON (25 bytes): <p>Erreur \\xc3\\xa9 C:\\x5csrv \\x7f</p>"},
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
    EXPECT_EQ(errorText.substr(0, c.errorText.size()), c.errorText) << c.name;
    FreeClient(client);
  }
}

// A name that cannot resolve (as .invalid never does): only where the lookup stays on the machine,
// since the machine's own resolver may answer late or not at all.
TEST(Diagnostics, AnUnresolvableNameIsReportedAsNotResolved) {
  KESTROW_SKIP_UNLESS_LOOKUPS_ARE_HERMETIC();
  kestrow_client* client = MakeClient("http://kestrow-test.invalid/");
  SetTimeout(client, 20000);
  CanaryBuffer buffer;
  SetResponseBufferSize(client, buffer.bound());
  const int written = PingServer(client, buffer.data());
  EXPECT_EQ(buffer.Text(written), KESTROW_TEXT_TIMED_OUT);
  EXPECT_TRUE(buffer.UntouchedFrom(written));
  EXPECT_EQ(LastFailure(client), KESTROW_RESOLVE);
  EXPECT_EQ(LastHttpStatus(client), 0);
  EXPECT_EQ(std::string(LastErrorText(client)), "Could not resolve host: kestrow-test.invalid");
  FreeClient(client);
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
