#include "frame.h"

namespace kestrow {

int RunExport(kestrow_client* client, int code, char* response, const OperationArguments& arguments) noexcept {
  const OperationEntry& entry = *FindOperation(code);
  return RunOperation(client, response, ArgumentsPresent(entry, arguments),
                      [&](Client& c) { return c.SendOperation(entry, arguments, response); });
}

}  // namespace kestrow
