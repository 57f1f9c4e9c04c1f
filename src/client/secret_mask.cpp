#include "secret_mask.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace kestrow {

namespace {

// Secrets longer than this are looked for only as they are: matching every spelling tries
// each byte's alternatives in turn.
constexpr std::size_t kLongestSpelledSecret = 1024;
// The longest spelling of one byte: "&#x" and two digits and ";", or "\u00" and two digits.
constexpr std::size_t kLongestByteSpelling = 6;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<unsigned char> HexByte(std::string_view digits) {
  if (digits.size() != 2) return std::nullopt;
  const int high = HexValue(digits[0]);
  const int low = HexValue(digits[1]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<unsigned char>(high * 16 + low);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The ways one byte of a secret may be spelled in a quoted request, each with its length at the
// start of `text`; 0 where `byte` is not spelled there in that way.
struct Spellings {
  static std::size_t Literal(std::string_view text, unsigned char byte) {
    return !text.empty() && static_cast<unsigned char>(text[0]) == byte ? 1 : 0;
  }
  // URL-encoded (%2B), and a blank as form data writes it (+).
  static std::size_t Url(std::string_view text, unsigned char byte) {
    if (byte == ' ' && StartsWith(text, "+")) return 1;
    return StartsWith(text, "%") && HexByte(text.substr(1, 2)) == byte ? 3 : 0;
  }
  // A JSON escape: \" \\ \/ \b \f \n \r \t, or \u00XX for a byte below 0x80.
  static std::size_t Json(std::string_view text, unsigned char byte) {
    if (!StartsWith(text, "\\") || text.size() < 2) return 0;
    static constexpr std::string_view kShort{"\"\"\\\\//b\bf\fn\nr\rt\t"};
    for (std::size_t i = 0; i + 1 < kShort.size(); i += 2) {
      if (text[1] == kShort[i] && byte == static_cast<unsigned char>(kShort[i + 1])) return 2;
    }
    if (byte < 0x80 && text[1] == 'u' && StartsWith(text.substr(2), "00") && HexByte(text.substr(4, 2)) == byte) {
      return 6;
    }
    return 0;
  }
  // HTML: &quot; &amp; &lt; &gt; &apos;, and &#NN; or &#xHH;.
  static std::size_t Html(std::string_view text, unsigned char byte) {
    if (!StartsWith(text, "&")) return 0;
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}};
    for (const auto& [name, named] : kNamed) {
      if (byte == static_cast<unsigned char>(named) && StartsWith(text, name)) return name.size();
    }
    if (!StartsWith(text, "&#")) return 0;
    const bool hex = text.size() > 2 && (text[2] == 'x' || text[2] == 'X');
    std::size_t at = hex ? 3 : 2;
    unsigned value = 0;
    const std::size_t digitsFrom = at;
    while (at < text.size() && at < digitsFrom + 3) {
      const int digit = hex ? HexValue(text[at]) : (std::isdigit(static_cast<unsigned char>(text[at])) ? text[at] - '0' : -1);
      if (digit < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
      ++at;
    }
    if (at == digitsFrom || at >= text.size() || text[at] != ';' || value != byte || byte >= 0x80) return 0;
    return at + 1;
  }
};

// The length of a spelling of `secret` at the start of `text`, or 0. Each byte may be spelled
// in any of the ways above, one way per byte.
std::size_t SpelledAt(std::string_view text, std::string_view secret) {
  if (secret.empty()) return 0;
  const auto byte = static_cast<unsigned char>(secret[0]);
  for (auto spelling : {Spellings::Literal, Spellings::Url, Spellings::Json, Spellings::Html}) {
    const std::size_t length = spelling(text, byte);
    if (length == 0) continue;
    if (secret.size() == 1) return length;
    const std::size_t rest = SpelledAt(text.substr(length), secret.substr(1));
    if (rest != 0) return length + rest;
  }
  return 0;
}

std::size_t MatchAt(std::string_view text, std::string_view secret) {
  if (secret.size() > kLongestSpelledSecret) return StartsWith(text, secret) ? secret.size() : 0;
  return SpelledAt(text, secret);
}

void CollectPasswords(const nlohmann::json& value, SecretMask& mask) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == "Password" && member.is_string()) mask.Add(member.get_ref<const std::string&>());
      CollectPasswords(member, mask);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) CollectPasswords(element, mask);
  }
}

// For a text that is not JSON: the raw bytes of each quoted string after a "Password" key.
void CollectQuotedPasswords(std::string_view text, SecretMask& mask) {
  constexpr std::string_view kKey{"\"Password\""};
  for (std::size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
    std::size_t from = at + kKey.size();
    while (from < text.size() && (text[from] == ' ' || text[from] == '\t' || text[from] == ':')) ++from;
    if (from >= text.size() || text[from] != '"') continue;
    std::size_t end = ++from;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    mask.Add(text.substr(from, std::min(end, text.size()) - from));
  }
}

// The secret as a JSON string holds it, without the quotation marks: what the library's requests
// send (bytes past ASCII as they are).
std::string JsonEscaped(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    static constexpr std::string_view kShort{"\"\"\\\\\bb\ff\nn\rr\tt"};
    const std::size_t shortAt = kShort.find(c);
    if (shortAt != std::string_view::npos && shortAt % 2 == 0) {
      escaped += '\\';
      escaped += kShort[shortAt + 1];
    } else if (byte < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      escaped += {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    encoded += kDigits[(group >> 18) & 63];
    encoded += kDigits[(group >> 12) & 63];
    encoded += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    encoded += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return encoded;
}

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

UrlHandle ParseUrl(std::string_view text, unsigned int flags) {
  UrlHandle parsed(curl_url());
  if (parsed == nullptr) return nullptr;
  const std::string terminated(text);
  if (curl_url_set(parsed.get(), CURLUPART_URL, terminated.c_str(), flags) != CURLUE_OK) return nullptr;
  return parsed;
}

std::string UrlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string copy(value);
  curl_free(value);
  return copy;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// no_proxy as libcurl reads it: "*" for every host, else names separated by commas or blanks,
// each matching the host itself or any name under it (a leading dot is the same).
bool ExemptFromProxy(const std::string& host) {
  std::string list = Environment("no_proxy");
  if (list.empty()) list = Environment("NO_PROXY");
  if (list == "*") return true;
  const std::string name = Lower(host);
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = std::min(list.find_first_of(", ", at), list.size());
    std::string entry = Lower(list.substr(at, end - at));
    at = end + 1;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (name == entry) return true;
    if (name.size() > entry.size() && name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
        name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

void SecretMask::Add(std::string_view secret) {
  for (std::string spelling : {std::string(secret), JsonEscaped(secret)}) {
    if (spelling.empty() || std::find(secrets_.begin(), secrets_.end(), spelling) != secrets_.end()) continue;
    secrets_.push_back(std::move(spelling));
  }
}

void SecretMask::AddPasswordsOf(std::string_view requestText) {
  if (requestText.find("\"Password\"") == std::string_view::npos) return;
  const auto parsed = nlohmann::json::parse(requestText, nullptr, false);
  if (parsed.is_discarded()) {
    CollectQuotedPasswords(requestText, *this);
  } else {
    CollectPasswords(parsed, *this);
  }
}

void SecretMask::AddCredentialsOf(std::string_view url) {
  if (url.find('@') == std::string_view::npos) return;
  const UrlHandle parsed = ParseUrl(url, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
  if (parsed == nullptr) return;
  const std::string user = UrlPart(parsed.get(), CURLUPART_USER, CURLU_URLDECODE);
  const std::string password = UrlPart(parsed.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  if (password.empty()) return;
  Add(password);
  Add(UrlPart(parsed.get(), CURLUPART_PASSWORD));
  Add(Base64(user + ":" + password));
}

std::size_t SecretMask::LongestSpelling() const {
  std::size_t longest = 0;
  for (const auto& secret : secrets_) {
    longest = std::max(longest, secret.size() > kLongestSpelledSecret ? secret.size() : secret.size() * kLongestByteSpelling);
  }
  return longest;
}

std::string SecretMask::Apply(std::string_view text) const { return ApplyUpTo(text, std::string_view::npos).text; }

SecretMask::Prefix SecretMask::ApplyUpTo(std::string_view text, std::size_t limit) const {
  if (secrets_.empty()) {
    const std::string_view kept = text.substr(0, limit);
    return {std::string(kept), kept.size()};
  }
  std::string masked;
  masked.reserve(std::min(text.size(), limit));
  std::size_t at = 0;
  while (at < text.size() && masked.size() < limit) {
    std::size_t longest = 0;
    for (const auto& secret : secrets_) longest = std::max(longest, MatchAt(text.substr(at), secret));
    if (longest > 0) {
      masked += kMaskedSecret;
      at += longest;
    } else {
      masked += text[at++];
    }
  }
  return {std::move(masked), at};
}

std::string EnvironmentProxy::Shown() const {
  const UrlHandle parsed = ParseUrl(url, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
  if (parsed == nullptr) return std::string(kMaskedSecret);  // nothing of it can be told apart
  std::string port = UrlPart(parsed.get(), CURLUPART_PORT);
  if (port.empty()) port = "1080";  // libcurl's port for a proxy that names none
  const std::string user = UrlPart(parsed.get(), CURLUPART_USER);
  const std::string credentials = user.empty() && UrlPart(parsed.get(), CURLUPART_PASSWORD).empty()
                                      ? std::string()
                                      : user + ":" + std::string(kMaskedSecret) + "@";
  return credentials + UrlPart(parsed.get(), CURLUPART_HOST) + ":" + port;
}

EnvironmentProxy ProxyFromEnvironment(std::string_view url) {
  const UrlHandle parsed = ParseUrl(url, CURLU_NON_SUPPORT_SCHEME);
  if (parsed == nullptr) return {};
  const std::string scheme = Lower(UrlPart(parsed.get(), CURLUPART_SCHEME));
  if (ExemptFromProxy(UrlPart(parsed.get(), CURLUPART_HOST))) return {};
  std::vector<std::string> names{scheme + "_proxy"};
  // libcurl never reads HTTP_PROXY: a CGI program's environment holds a request's Proxy header there.
  if (scheme != "http") {
    std::string upper = names.front();
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    names.push_back(upper);
  }
  names.insert(names.end(), {"all_proxy", "ALL_PROXY"});
  // The first variable set is the one used, and one set to nothing means no proxy.
  for (const auto& name : names) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) continue;
    if (*value == '\0') return {};
    return {name, value};
  }
  return {};
}

}  // namespace kestrow
