// The secrets of a call (the password it posted, the credentials in the endpoint's URL and in a
// proxy's), and their removal from every text the library gives a person.
//
// A server's error page may quote the request it got: as it was (JSON), as form data, URL-encoded,
// or HTML-escaped. So a secret is found in any of those spellings, even mixed byte by byte, and
// each place it stands is replaced by "***".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow {

inline constexpr std::string_view kMaskedSecret{"***"};

class SecretMask {
 public:
  // Adds a secret, as it is and as a JSON string holds it (a request carries it so, and a page
  // may quote that request); an empty one is ignored.
  void Add(std::string_view secret);
  // The password members ("Password", at any depth) of a request text; for a text that is not
  // JSON, the raw text of every string that follows a "Password" key.
  void AddPasswordsOf(std::string_view requestText);
  // The user's password in a URL (user:password@host), decoded and as written, and the
  // "user:password" pair as an Authorization header carries it (base64).
  void AddCredentialsOf(std::string_view url);

  bool empty() const { return secrets_.empty(); }
  // The most bytes a secret can take in a text, in its longest spelling.
  std::size_t LongestSpelling() const;
  // `text` with every spelling of every secret replaced by "***".
  std::string Apply(std::string_view text) const;
  // The same for the first bytes of `text`, up to where the result reaches `limit` bytes (a
  // "***" is never cut): the result, and how many bytes of `text` it stands for.
  struct Prefix {
    std::string text;
    std::size_t consumed;
  };
  Prefix ApplyUpTo(std::string_view text, std::size_t limit) const;

 private:
  std::vector<std::string> secrets_;
};

// The proxy libcurl takes from the environment for `url`, as libcurl reads it (the scheme's
// <scheme>_proxy, HTTPS_PROXY for https, then all_proxy or ALL_PROXY; none for a host that
// no_proxy or NO_PROXY names).
struct EnvironmentProxy {
  std::string variable;  // the variable it came from; empty when no proxy is used
  std::string url;       // as the variable holds it
  // What a text shows of it: "host:port" (port 1080 when none is given), after "user:***@" when
  // the URL holds credentials.
  std::string Shown() const;
};
EnvironmentProxy ProxyFromEnvironment(std::string_view url);

}  // namespace kestrow
