// The export frame's last line of defence: whatever escapes an operation becomes a text.
#include <gtest/gtest.h>

#include <stdexcept>

#include "json/json.h"
#include "exports/frame.h"
#include "support/buffer.h"

namespace kestrow::test {
namespace {

// `raise` has to throw; `written` is the text the host then finds in its buffer, and `cause` is
// what LastFailure reports.
struct CaughtCase {
  const char* name;
  std::function<void()> raise;
  std::string written;
  kestrow_failure cause;
};

TEST(ExportFrame, TurnsEveryEscapingFailureIntoAText) {
  const std::string longMessage(150, 'm');
  // Invalid request text gets a fixed message whatever the exception carried, and is the one case
  // here blamed on the request. For other standard exceptions what() is used, cut from 150 bytes
  // to 99 in the long case; an empty what() falls back to the unknown-exception text.
  const std::vector<CaughtCase> cases = {
      {"request text not UTF-8", [] { throw InvalidRequestText("x"); }, KESTROW_TEXT_INVALID_UTF8, KESTROW_BAD_REQUEST},
      {"out of memory", [] { throw std::bad_alloc(); }, "std::bad_alloc", KESTROW_INTERNAL},
      {"long message cut to 99 bytes", [&] { throw std::runtime_error(longMessage); }, longMessage.substr(0, 99),
       KESTROW_INTERNAL},
      {"empty message", [] { throw std::runtime_error(""); }, KESTROW_TEXT_UNKNOWN_EXCEPTION, KESTROW_INTERNAL},
      {"not a standard exception", [] { throw 42; }, KESTROW_TEXT_UNKNOWN_EXCEPTION, KESTROW_INTERNAL},
  };
  kestrow_client* client = MakeClient("http://127.0.0.1:9/");
  for (const auto& c : cases) {
    CanaryBuffer buffer;
    // The operation throws before any exchange, so nothing needs to listen at the client's
    // address.
    const int written = RunOperation(client, buffer.data(), true, [&](Client&) -> int {
      c.raise();
      return -1;
    });
    EXPECT_EQ(buffer.Text(written), c.written) << c.name;
    EXPECT_TRUE(buffer.UntouchedFrom(written)) << c.name;
    EXPECT_EQ(LastFailure(client), c.cause) << c.name;
  }
  FreeClient(client);
}

}  // namespace
}  // namespace kestrow::test
