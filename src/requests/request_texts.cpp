#include "request_texts.h"

#include <string_view>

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

// A request document written straight to its compact text by the library's one JSON writer:
// strings escaped, a string that is not valid UTF-8 refused (InvalidRequestText), and members
// in ascending order of their keys. The builders below give them in that order, which spares
// the writer a reordering; given in any other, the text would be the same.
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

}  // namespace

// Every request of the catalogue carries "RequestType" and "Password" (the envelope).
std::string SimpleText(const char* requestType, const char* password) {
  return RequestText().String("Password", password).String("RequestType", requestType).Finish();
}

// The single fields ("Announcement", "LogFileName", "Message", "NewState") sort before "Password".
std::string SingleFieldText(const char* requestType, const char* field, const char* value,
                            const char* password) {
  return RequestText().String(field, value).String("Password", password).String("RequestType", requestType).Finish();
}

std::string LiveLogSyncText(std::int32_t startIndex, const char* password) {
  return RequestText()
      .String("Password", password)
      .String("RequestType", request_type::kLiveLogSync)
      .Integer("StartIndex", startIndex)
      .Finish();
}

std::string PlayerListText(const char* requestType, const char* const* playerIds, int count,
                           const char* password) {
  RequestText text;
  text.String("Password", password);
  if (count > 0) {  // no member at all for an empty list
    text.Key("PlayerIDs");
    text.writer().StartArray();
    for (int index = 0; index < count; ++index) text.writer().ValidatedString(ListEntry(playerIds, index));
    text.writer().EndArray();
  }
  return text.String("RequestType", requestType).Finish();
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
