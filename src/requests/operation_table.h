// The one table of operations: for each operation code, which arguments it requires, whether it
// only reads the server or changes it, and how it builds its request. The blocking exports and
// the engine both take their requests from it.
#pragma once

#include <string>

#include "request.h"

namespace kestrow {

// An operation's arguments after the handle and the response buffer; each operation reads only
// those it uses.
struct OperationArguments {
  const char* text = nullptr;           // request, announcement, message, state or log file name
  const char* const* list = nullptr;    // player IDs or configuration items
  int number = 0;                       // the list's count, or the live log's start index
  const char* password = nullptr;
};

// Whether an operation only reads the server or changes it: a read may be sent again when a
// kept connection closes before any reply; a change is sent at most once.
enum class Effect { kReads, kChanges };

// The arguments an operation cannot do without: a NULL one refuses the call before anything is read.
enum class Needs : unsigned { kNothing = 0, kText = 1, kList = 2, kPassword = 4 };
constexpr Needs operator|(Needs a, Needs b) { return static_cast<Needs>(static_cast<unsigned>(a) | static_cast<unsigned>(b)); }

struct OperationEntry {
  int code;  // enum kestrow_operation
  Needs needs;
  Effect effect;
  // Writes the request's text in `room` (its contents replaced, its capacity reused) and moves
  // it into the request.
  Request (*build)(const OperationArguments& arguments, std::string& room);

  constexpr bool Requires(Needs argument) const {
    return (static_cast<unsigned>(needs) & static_cast<unsigned>(argument)) != 0;
  }
};

// The entry for `code`, or nullptr for an unknown code.
const OperationEntry* FindOperation(int code) noexcept;

// The required pointers are there (the list's entries are checked as they are read).
bool ArgumentsPresent(const OperationEntry& entry, const OperationArguments& arguments) noexcept;

// The entry's request for these arguments, marked as a read or a change. Its text is written in
// `room`, a string kept from an earlier request (see Client::SendOperation): a text that fits
// in the room it had costs no allocation.
Request BuildRequest(const OperationEntry& entry, const OperationArguments& arguments, std::string room = {});

}  // namespace kestrow
