#include "request_texts.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "json/byte_scan.h"
#include "json/json.h"
#include "json/normalised_text.h"
#include "json/sorted_writer.h"
#include "request_types.h"

namespace kestrow::requests {
namespace {

const char* ListEntry(const char* const* list, int index) {
  const char* entry = list[index];
  if (entry == nullptr) throw MissingListEntry{};
  return entry;
}

// True when every byte is printable ASCII (DEL included) other than the quotation mark and the
// backslash: valid UTF-8 that the compact form writes as it stands.
bool StandsAsWritten(std::string_view bytes) {
  const char* const end = bytes.data() + bytes.size();
  return scan::StringStopFrom(bytes.data(), end) == end;
}

// A request document written straight to its compact text by the library's one JSON writer:
// strings escaped, a string that is not valid UTF-8 refused (InvalidRequestText), and members
// in ascending order of their keys. The configuration push is written by it, for its items are
// normalised texts; it gives the members in that order, which spares the writer a reordering.
class RequestText {
 public:
  RequestText() : writer_(text_) { writer_.StartObject(); }

  RequestText& String(std::string_view key, const char* value) {
    Key(key);
    writer_.ValidatedString(value);
    return *this;
  }
  RequestText& Integer(std::string_view key, std::int64_t value) {
    Key(key);
    writer_.Integer(value);
    return *this;
  }
  // Member names are the library's own ASCII names: none needs an escape.
  void Key(std::string_view key) { writer_.Key(key, key); }
  CompactSortedWriter& writer() { return writer_; }

  std::string Finish() {
    writer_.EndObject();
    writer_.Finish();
    return text_.TakeText();
  }

 private:
  NormalisedText text_;
  CompactSortedWriter writer_;
};

// Writes a text over a string's contents in the room the string has: the bytes up to its old size
// are written over as they are, not cleared first, and it grows only when the text passes them,
// so that a string kept from call to call costs neither an allocation nor a clearing. Finish
// leaves exactly the text written.
//
// The strings of a request go between quotation marks the texts write around them. A string of
// printable ASCII with nothing to escape (IDs, names, request types, most passwords) is copied as
// it stands, which is what the compact writer writes for it; any other is checked and escaped by
// the JSON module's own functions, the writer's.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) { Reopen(0); }

  template <std::size_t N>
  void Literal(const char (&text)[N]) {
    Bytes(text, N - 1);
  }
  void Bytes(const char* bytes, std::size_t count) {
    if (static_cast<std::size_t>(end_ - at_) < count) Grow(count);
    std::memcpy(at_, bytes, count);
    at_ += count;
  }
  void StringContent(const char* value) {
    const std::string_view bytes(value);
    if (StandsAsWritten(bytes)) {
      Bytes(bytes.data(), bytes.size());
    } else {
      CheckedAndEscaped(bytes);
    }
  }
  void Integer(std::int32_t value) {
    char digits[16];
    const char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    Bytes(digits, static_cast<std::size_t>(end - digits));
  }
  void Finish() { out_.resize(Written()); }

 private:
  std::size_t Written() const { return static_cast<std::size_t>(at_ - out_.data()); }
  void Reopen(std::size_t written) {
    at_ = out_.data() + written;
    end_ = out_.data() + out_.size();
  }
  // The string's whole room first, then room enough for most requests at the first allocation
  // (not one at each doubling from a few bytes up), then twice the room.
  void Grow(std::size_t count) {
    constexpr std::size_t kFirstRoom = 128;
    const std::size_t written = Written();
    const std::size_t needed = written + count;
    const std::size_t room = out_.capacity();
    out_.resize(needed <= room ? room : std::max({needed, 2 * room, kFirstRoom}));
    Reopen(written);
  }
  void CheckedAndEscaped(std::string_view bytes) {
    RequireValidUtf8(bytes);
    out_.resize(Written());
    AppendEscapedString(out_, bytes);
    Reopen(out_.size());
  }

  std::string& out_;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace

// Every request of the catalogue carries "RequestType" and "Password" (the envelope). The texts
// are written member by member in ascending order of their keys, as the compact writer orders
// them.
void WriteSimpleText(std::string& out, const char* requestType, const char* password) {
  TextWriter text(out);
  text.Literal(R"({"Password":")");
  text.StringContent(password);
  text.Literal(R"(","RequestType":")");
  text.StringContent(requestType);
  text.Literal(R"("})");
  text.Finish();
}

// The single fields ("Announcement", "LogFileName", "Message", "NewState") sort before "Password".
void WriteSingleFieldText(std::string& out, const char* requestType, const char* field, const char* value,
                          const char* password) {
  TextWriter text(out);
  text.Literal(R"({")");
  text.Bytes(field, std::strlen(field));  // the library's own name: nothing to escape
  text.Literal(R"(":")");
  text.StringContent(value);
  text.Literal(R"(","Password":")");
  text.StringContent(password);
  text.Literal(R"(","RequestType":")");
  text.StringContent(requestType);
  text.Literal(R"("})");
  text.Finish();
}

void WriteLiveLogSyncText(std::string& out, std::int32_t startIndex, const char* password) {
  TextWriter text(out);
  text.Literal(R"({"Password":")");
  text.StringContent(password);
  text.Literal(R"(","RequestType":")");
  text.StringContent(request_type::kLiveLogSync);
  text.Literal(R"(","StartIndex":)");
  text.Integer(startIndex);
  text.Literal("}");
  text.Finish();
}

void WritePlayerListText(std::string& out, const char* requestType, const char* const* playerIds, int count,
                         const char* password) {
  TextWriter text(out);
  text.Literal(R"({"Password":")");
  text.StringContent(password);
  if (count > 0) {  // no member at all for an empty list
    text.Literal(R"(","PlayerIDs":[")");
    for (int index = 0; index < count; ++index) {
      if (index > 0) text.Literal(R"(",")");
      text.StringContent(ListEntry(playerIds, index));
    }
    text.Literal(R"("],"RequestType":")");
  } else {
    text.Literal(R"(","RequestType":")");
  }
  text.StringContent(requestType);
  text.Literal(R"("})");
  text.Finish();
}

std::string SimpleText(const char* requestType, const char* password) {
  std::string text;
  WriteSimpleText(text, requestType, password);
  return text;
}

std::string SingleFieldText(const char* requestType, const char* field, const char* value,
                            const char* password) {
  std::string text;
  WriteSingleFieldText(text, requestType, field, value, password);
  return text;
}

std::string LiveLogSyncText(std::int32_t startIndex, const char* password) {
  std::string text;
  WriteLiveLogSyncText(text, startIndex, password);
  return text;
}

std::string PlayerListText(const char* requestType, const char* const* playerIds, int count,
                           const char* password) {
  std::string text;
  WritePlayerListText(text, requestType, playerIds, count, password);
  return text;
}

std::optional<std::string> ConfigSyncText(const char* const* items, int count,
                                          const char* password) {
  RequestText text;
  text.String("Password", password).String("RequestType", request_type::kConfigSync);
  auto& writer = text.writer();
  text.Key("config_items");
  writer.StartObject();
  writer.Key("items", "items");
  if (count <= 0) {
    writer.Literal("null");
  } else {
    writer.StartArray();
    NormalisedText item;
    for (int index = 0; index < count; ++index) {
      const char* entry = ListEntry(items, index);
      // An item is sent as the JSON library would re-serialise it: exactly what the reply
      // normaliser writes. Any failure (malformed, too deep, out of memory) refuses the push,
      // and later entries are not read.
      try {
        if (!NormaliseJsonText(entry, item)) return std::nullopt;
      } catch (const std::exception&) {
        return std::nullopt;
      }
      writer.Normalised(item);
    }
    writer.EndArray();
  }
  writer.EndObject();
  return text.Finish();
}

}  // namespace kestrow::requests
