#include "json.h"

#include "byte_scan.h"
#include "sorted_writer.h"
#include "reader.h"
#include "normalised_text.h"
#include "small_value_reader.h"
#include "tokens.h"

#include <cstring>
#include <memory>
#include <stdexcept>

namespace kestrow {
namespace {

// The escape the compact form writes for each byte that needs one (NeedsEscape): a control
// byte's short escape where JSON has one, else \u00XX; quotation mark and backslash after a
// backslash.
constexpr auto kEscapes = [] {
  struct Table {
    char text[256][7] = {};
  } table;
  constexpr const char* kControl[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  const auto set = [&](unsigned char byte, const char* escape) {
    for (int i = 0; escape[i] != '\0'; ++i) table.text[byte][i] = escape[i];
  };
  for (unsigned char byte = 0; byte < 0x20; ++byte) set(byte, kControl[byte]);
  set('"', "\\\"");
  set('\\', "\\\\");
  return table;
}();

std::string_view EscapeFor(unsigned char byte) { return kEscapes.text[byte]; }

}  // namespace

std::string tokens::FloatText(double value) { return nlohmann::json(value).dump(); }

void RequireValidUtf8(std::string_view bytes) {
  const char* const end = bytes.data() + bytes.size();
  for (const char* p = bytes.data(); p != end;) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(p, end);
    if (length == 0) throw InvalidRequestText("request text is not valid UTF-8");
    p += length;
  }
}

template <typename Out>
void AppendEscapedString(Out& out, std::string_view bytes) {
  const char* run = bytes.data();
  const char* const end = run + bytes.size();
  for (const char* cursor = scan::EscapeFrom(run, end); cursor != end; cursor = scan::EscapeFrom(cursor, end)) {
    out.append(run, static_cast<std::size_t>(cursor - run));
    out.append(EscapeFor(static_cast<unsigned char>(*cursor)));
    run = ++cursor;
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

template void AppendEscapedString(std::string& out, std::string_view bytes);
template void AppendEscapedString(TextBuffer& out, std::string_view bytes);

namespace {

// A text the fast reader refused: settled by the JSON library's own parser, so that exactly the
// texts it accepts are accepted, with the same result.
bool NormaliseByLibrary(std::string_view text, CompactSortedWriter& writer) {
  // A zero byte is never part of a JSON text. The fast reader refuses every text that holds
  // one; the JSON library's lexer would read it as the end of input and accept whatever
  // follows, so it is looked for here, once the text is known to need the library.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
  writer.Restart();
  return nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &writer,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
}

}  // namespace

bool NormaliseJsonText(std::string_view text, NormalisedText& out) {
  out.Clear();
  // The normalised text is never longer than the reply but for rewritten numbers; the small
  // objects' writing may use a little room past its end.
  out.Reserve(text.size() + SmallValueReader::kSlack);
  if (CompactSortedWriter::SmallReply(text, out)) return true;
  CompactSortedWriter writer(out);
  if (!ScanJsonText(text, writer) && !NormaliseByLibrary(text, writer)) return false;
  writer.Finish();
  return true;
}

struct ArrivingJsonText::Reading {
  Reading(const char* text, NormalisedText& out) : writer(out), reader(text, writer) {}
  CompactSortedWriter writer;
  ArrivingTextReader reader;
  ArrivingText progress = ArrivingText::kWaiting;
};

ArrivingJsonText::ArrivingJsonText(const char* text, NormalisedText& out, std::size_t expectedBytes) {
  out.Clear();
  out.Reserve(expectedBytes + SmallValueReader::kSlack);
  reading_ = std::make_unique<Reading>(text, out);
}

ArrivingJsonText::~ArrivingJsonText() = default;

bool ArrivingJsonText::ReadTo(const char* end) {
  if (reading_->progress == ArrivingText::kWaiting) reading_->progress = reading_->reader.ReadTo(end, false);
  return reading_->progress != ArrivingText::kRefused;
}

void ArrivingJsonText::GiveUp() { reading_->progress = ArrivingText::kRefused; }

bool ArrivingJsonText::Finish(std::string_view whole) {
  Reading& reading = *reading_;
  if (reading.progress == ArrivingText::kWaiting) reading.progress = reading.reader.ReadTo(whole.data() + whole.size(), true);
  if (reading.progress != ArrivingText::kAccepted && !NormaliseByLibrary(whole, reading.writer)) return false;
  reading.writer.Finish();
  return true;
}

bool NormaliseJsonText(std::string_view text, std::string& out) {
  NormalisedText normalised;
  const bool accepted = NormaliseJsonText(text, normalised);
  out = accepted ? normalised.ToString() : std::string();
  return accepted;
}

}  // namespace kestrow
