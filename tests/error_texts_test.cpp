// What a failed call tells a person (LastErrorText): never a secret of the call, whatever the
// server quotes back of the request, and where a redirect points.
#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <cstdio>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrow.h"
#include "support/buffer.h"
#include "support/raw_server.h"

namespace kestrow::test {
namespace {

std::string PercentEncoded(const std::string& text, bool blankAsPlus) {
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += c;
    } else if (c == ' ' && blankAsPlus) {
      encoded += '+';
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", byte);
      encoded += hex;
    }
  }
  return encoded;
}

std::string HtmlEscaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '"': escaped += "&quot;"; break;
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// The members of a JSON request as a form would send them: Key=value&Key=value.
std::string AsFormData(const std::string& body) {
  std::string form;
  const nlohmann::json members = nlohmann::json::parse(body);
  for (const auto& [key, value] : members.items()) {
    if (!form.empty()) form += '&';
    form += key + "=" + PercentEncoded(value.is_string() ? value.get<std::string>() : value.dump(), true);
  }
  return form;
}

// The body of a raw HTTP request as the server read it.
std::string BodyOf(const std::string& request) {
  const auto end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

// An endpoint whose error page quotes the request it got, in the way `quote` writes it, from
// the page's first bytes (so that it falls in the excerpt LastErrorText shows).
class QuotingServer {
 public:
  explicit QuotingServer(std::function<std::string(const std::string& request)> quote)
      : quote_(std::move(quote)), server_([this](int socket) {
          const std::string page = quote_(server_.Requests().back()) + "</pre></body></html>";
          RawServer::Send(socket, RawServer::Answer("500 Internal Server Error", "Content-Type: text/html\r\n", page));
        }) {}
  std::string url() const { return server_.url(); }

 private:
  std::function<std::string(const std::string&)> quote_;
  RawServer server_;
};

struct Quote {
  const char* name;
  std::function<std::string(const std::string& request)> page;
};

const std::vector<Quote>& Quotes() {
  static const std::vector<Quote> quotes = {
      {"as JSON", [](const std::string& r) { return BodyOf(r); }},
      {"as form data", [](const std::string& r) { return AsFormData(BodyOf(r)); }},
      {"URL-encoded", [](const std::string& r) { return PercentEncoded(BodyOf(r), false); }},
      {"HTML-escaped", [](const std::string& r) { return HtmlEscaped(BodyOf(r)); }},
      {"as a JSON string", [](const std::string& r) { return "error: " + nlohmann::json(BodyOf(r)).dump(); }},
      // The password straddles the end of the excerpt: no part of it may show.
      {"across the excerpt's end", [](const std::string& r) { return std::string(50, '-') + BodyOf(r); }},
  };
  return quotes;
}

// Every spelling of `secret` a page may hold, none of which may reach LastErrorText.
std::vector<std::string> Spellings(const std::string& secret) {
  const std::string dumped = nlohmann::json(secret).dump();
  const std::string inJson = dumped.substr(1, dumped.size() - 2);
  return {secret,
          PercentEncoded(secret, true),
          PercentEncoded(secret, false),
          HtmlEscaped(secret),
          inJson,
          PercentEncoded(inJson, false),
          HtmlEscaped(inJson)};
}

void ExpectNoSpellingOf(const std::string& secret, const std::string& text, const std::string& where) {
  for (const auto& spelling : Spellings(secret)) {
    // The first bytes of a secret alone would tell part of it too.
    const std::string part = spelling.substr(0, std::max<std::size_t>(4, spelling.size() / 2));
    EXPECT_EQ(text.find(part), std::string::npos) << where << ": \"" << spelling << "\" in " << text;
  }
}

TEST(ErrorTexts, APasswordTheServerQuotesBackIsMaskedInEverySpelling) {
  const std::vector<std::string> passwords = {"hunter2-hunter2", "p@ss w\"rd&<1>%+/", "\xC3\xBCml\xC3\xA4ut-pass"};
  for (const auto& quote : Quotes()) {
    QuotingServer server(quote.page);
    kestrow_client* client = MakeClient(server.url().c_str());
    SetTimeout(client, 20000);
    for (const auto& password : passwords) {
      const std::string where = std::string(quote.name) + ", password " + password;
      CanaryBuffer buffer;
      SetResponseBufferSize(client, buffer.bound());
      EXPECT_EQ(buffer.Text(PlayerSyncRequest(client, buffer.data(), password.c_str())), KESTROW_TEXT_INVALID_REPLY)
          << where;
      ASSERT_EQ(LastFailure(client), KESTROW_BAD_REPLY) << where;
      const std::string text = LastErrorText(client);
      ExpectNoSpellingOf(password, text, where);
      EXPECT_NE(text.find("***"), std::string::npos) << where << ": " << text;
      EXPECT_EQ(text.rfind("the reply was not JSON (", 0), 0u) << where << ": " << text;
    }
    FreeClient(client);
  }
}

// A host's own request text: its password members are masked too, also in a text that is not
// JSON, and in a call made through the engine.
TEST(ErrorTexts, ThePasswordOfARawRequestIsMasked) {
  QuotingServer server([](const std::string& r) { return BodyOf(r); });
  const struct {
    const char* name;
    std::string request;
    std::string password;
  } cases[] = {
      {"a JSON text", R"({"RequestType":"PlayerSync","Password":"raw-secret-1"})", "raw-secret-1"},
      {"a nested member", R"({"RequestType":"X","Auth":{"Password":"raw-secret-2"}})", "raw-secret-2"},
      {"a text that is not JSON", R"({"Password": "raw-secret-3", oops)", "raw-secret-3"},
  };
  for (const auto& c : cases) {
    kestrow_client* client = MakeClient(server.url().c_str());
    SetTimeout(client, 20000);
    CanaryBuffer buffer;
    SetResponseBufferSize(client, buffer.bound());
    RawRequest(client, c.request.c_str(), buffer.data());
    EXPECT_EQ(LastFailure(client), KESTROW_BAD_REPLY) << c.name;
    ExpectNoSpellingOf(c.password, LastErrorText(client), c.name);
    FreeClient(client);
  }

  kestrow_pool* pool = MakePool(0);
  kestrow_client* client = MakeClient(server.url().c_str());
  SetTimeout(client, 20000);
  CanaryBuffer buffer;
  ASSERT_EQ(SubmitOperation(pool, client, KESTROW_OP_ANNOUNCE, buffer.data(), "hello", nullptr, 0, "engine-secret",
                            nullptr),
            KESTROW_OK);
  kestrow_completion completion{};
  while (PollPool(pool, &completion, 1) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(completion.failure, KESTROW_BAD_REPLY);
  ExpectNoSpellingOf("engine-secret", LastErrorText(client), "through the engine");
  FreeClient(client);
  FreePool(pool);
}

// The credentials of the endpoint's URL never show, neither as written nor as the Authorization
// header carries them.
TEST(ErrorTexts, CredentialsInTheUrlAreMasked) {
  QuotingServer server([](const std::string& r) { return HtmlEscaped(r.substr(r.find("Authorization"))); });
  const std::string url = server.url();
  kestrow_client* client = MakeClient(("http://admin:url%20secret@" + url.substr(7)).c_str());
  SetTimeout(client, 20000);
  CanaryBuffer buffer;
  SetResponseBufferSize(client, buffer.bound());
  PingServer(client, buffer.data());
  ASSERT_EQ(LastFailure(client), KESTROW_BAD_REPLY);
  const std::string text = LastErrorText(client);
  EXPECT_NE(text.find("Authorization: Basic ***"), std::string::npos) << text;
  for (const std::string secret : {"url secret", "url%20secret", "YWRtaW46dXJsIHNlY3JldA=="}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  FreeClient(client);
}

// Redirects are not followed; the text names the status and where the server pointed, so that
// the URL can be mended.
TEST(ErrorTexts, ARedirectNamesItsStatusAndLocation) {
  const struct {
    const char* status;
    std::string headers;
    std::string named;  // what the text names, after the server's address
  } cases[] = {
      {"301 Moved Permanently", "Location: https://game.invalid:8443/admin\r\n",
       "HTTP 301 and pointed to https://game.invalid:8443/admin"},
      {"308 Permanent Redirect", "Location: /v2/admin\r\n", "HTTP 308 and pointed to http://127.0.0.1:"},
      {"302 Found", "", "HTTP 302 (a redirect) without a Location"},
  };
  for (const auto& c : cases) {
    const std::string answer = RawServer::Answer(c.status, c.headers, "<a>moved</a>");
    RawServer server([&](int socket) { RawServer::Send(socket, answer); });
    kestrow_client* client = MakeClient(server.url().c_str());
    SetTimeout(client, 20000);
    CanaryBuffer buffer;
    SetResponseBufferSize(client, buffer.bound());
    EXPECT_EQ(buffer.Text(PingServer(client, buffer.data())), KESTROW_TEXT_INVALID_REPLY) << c.status;
    EXPECT_EQ(LastFailure(client), KESTROW_BAD_REPLY) << c.status;
    const std::string text = LastErrorText(client);
    EXPECT_EQ(text.rfind("the reply was not JSON (12 bytes): <a>moved</a>; the server answered ", 0), 0u) << text;
    EXPECT_NE(text.find(c.named), std::string::npos) << text;
    FreeClient(client);
  }
}

}  // namespace
}  // namespace kestrow::test
