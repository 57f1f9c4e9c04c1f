// A request as its builder gives it: the text to post, or the refusal the call ends with instead.
// The blocking exchange and the engine both take it from here: neither needs to know how a
// request is built, nor a builder how it is sent.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"
#include "kestrow.h"
#include "request_texts.h"

namespace kestrow {

struct Request {
  std::string text;                      // posted as it is, every byte
  bool changesServer = true;             // sent at most once; a read (false) may go once more
  kestrow_failure refusal = KESTROW_OK;  // anything else: nothing is sent, and
  std::string_view refusalText;          // this is written (nothing for KESTROW_INVALID_ARGUMENT)

  bool refused() const { return refusal != KESTROW_OK; }
  static Request Refused(kestrow_failure cause, std::string_view text) {
    Request request;
    request.refusal = cause;
    request.refusalText = text;
    return request;
  }
};

// The request whose text `build` makes, or the refusal its texts raise: a list entry found NULL
// when it is read (nothing written) and a text or password that is not valid UTF-8. Any other
// failure (memory) is left to the call's frame.
template <typename Build>
Request Built(Build&& build) {
  try {
    Request request;
    request.text = build();
    return request;
  } catch (const requests::MissingListEntry&) {
    return Request::Refused(KESTROW_INVALID_ARGUMENT, {});
  } catch (const InvalidRequestText&) {
    return Request::Refused(KESTROW_BAD_REQUEST, KESTROW_TEXT_INVALID_UTF8);
  }
}

}  // namespace kestrow
