// Contract: the fixed texts the library writes into a host's buffer, with their lengths pinned.
#pragma once

#include <string_view>

#include "kestrow.h"

namespace kestrow {

// Written for every failed transfer, whatever its cause (LastFailure tells which).
inline constexpr std::string_view kTransferFailedText{KESTROW_TEXT_TIMED_OUT};
inline constexpr std::string_view kInvalidReplyText{KESTROW_TEXT_INVALID_REPLY};
inline constexpr std::string_view kInvalidLogFileNameText{KESTROW_TEXT_INVALID_LOGFILE_NAME};
inline constexpr std::string_view kInvalidItemText{KESTROW_TEXT_INVALID_ITEM};
inline constexpr std::string_view kInvalidUtf8Text{KESTROW_TEXT_INVALID_UTF8};
inline constexpr std::string_view kTooLargeText{KESTROW_TEXT_TOO_LARGE};
inline constexpr std::string_view kUnknownExceptionText{KESTROW_TEXT_UNKNOWN_EXCEPTION};

// An internal failure's message is cut to this many bytes.
inline constexpr std::size_t kMaxMessageLength = 99;

static_assert(kTransferFailedText.size() == 20);
static_assert(kInvalidReplyText.size() == 42);
static_assert(kInvalidLogFileNameText.size() == 39);
static_assert(kInvalidItemText.size() == 99);
static_assert(kInvalidItemText.substr(58, 9) == R"(with "\" )");
static_assert(kInvalidUtf8Text.size() == 29);
static_assert(kTooLargeText.size() == 18);
static_assert(kUnknownExceptionText.size() == 17);

}  // namespace kestrow
