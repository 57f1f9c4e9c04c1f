// Requests whose text is not built as a JSON document: the host's own text, the ping and the
// chat synchronisation.
#include <string>
#include <string_view>

#include "json/json.h"
#include "frame.h"

namespace {

constexpr std::string_view kPingText{R"({"RequestType":"PingServer"})"};
static_assert(kPingText.size() == 28);

// The chat-synchronisation text keeps RequestType first and one blank after the comma.
constexpr std::string_view kChatSyncPrefix{R"({"RequestType":"ChatSync", "Password":")"};
constexpr std::string_view kChatSyncSuffix{R"("})"};
static_assert(kChatSyncPrefix.size() == 39 && kChatSyncSuffix.size() == 2);

// The password goes in escaped but unchecked: bytes that are not valid UTF-8 are copied.
std::string ChatSyncText(std::string_view password) {
  std::string text;
  text.reserve(kChatSyncPrefix.size() + password.size() + kChatSyncSuffix.size());
  text += kChatSyncPrefix;
  kestrow::AppendEscapedString(text, password);
  text += kChatSyncSuffix;
  return text;
}

}  // namespace

extern "C" {

KESTROW_API int RawRequest(kestrow_client* client, const char* request, char* response) {
  return kestrow::RunOperation(client, response, kestrow::AllPresent(request), [&](Client& c) {
    return c.Exchange(request, response);
  });
}

KESTROW_API int PingServer(kestrow_client* client, char* response) {
  return kestrow::RunOperation(client, response, true, [&](Client& c) {
    return c.Exchange(std::string(kPingText), response);
  });
}

KESTROW_API int SyncChat(kestrow_client* client, char* response, const char* password) {
  return kestrow::RunOperation(client, response, kestrow::AllPresent(password), [&](Client& c) {
    return c.Exchange(ChatSyncText(password), response);
  });
}

}  // extern "C"
