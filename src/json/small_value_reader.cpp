#include "small_value_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "byte_scan.h"
#include "json.h"
#include "tokens.h"

namespace kestrow {
namespace {

std::uint64_t ByteSwapped(std::uint64_t word) {
#if defined(_MSC_VER) && !defined(__clang__)
  return _byteswap_uint64(word);
#else
  return __builtin_bswap64(word);
#endif
}

// Eight bytes from `p` as a number whose lowest byte is p[0].
std::uint64_t LowFirst(const char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = ByteSwapped(word);
  return word;
}

// Up to the first 8 of `length` bytes at `bytes` as a big-endian number, zeros after the
// last: keys compare as these words do unless the words are equal. (The keys read here hold no
// zero byte, so a key that begins another still compares lower.)
std::uint64_t KeyWord(const char* bytes, std::size_t length, const char* end) {
  std::uint64_t word = 0;
  if (end - bytes >= 8) {
    std::memcpy(&word, bytes, 8);
    if constexpr (std::endian::native == std::endian::little) word = ByteSwapped(word);
    // No shift for a length of 8 or more (a shift by 64 is undefined); none left for 0.
    return length >= 8 ? word : word & ~(~std::uint64_t{0} >> (8 * length));
  }
  for (std::size_t i = 0; i < 8; ++i) word = word << 8 | (i < length ? static_cast<unsigned char>(bytes[i]) : 0u);
  return word;
}

// How many of the 8 bytes from `p` on are digits before the first that is not, all read as
// one word: a byte is a digit when it is 0x30 to 0x39, that is when its low bits, XORed with
// 0x30, are below 10 and its high bit is clear.
std::size_t LeadingDigits(const char* p) {
  constexpr std::uint64_t kEach = 0x0101010101010101;
  const std::uint64_t offsets = LowFirst(p) ^ (0x30 * kEach);
  const std::uint64_t notDigit = (((offsets & (0x7F * kEach)) + (0x76 * kEach)) | offsets) & (0x80 * kEach);
  return notDigit == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(notDigit)) / 8;
}

// Where a plain integer that starts at `p` ends: up to 18 digits with no leading zero, not -0,
// and not followed by a fraction or an exponent. nullptr for any other number, or none.
inline const char* PlainIntegerEnd(const char* p, const char* end) {
  const char* const start = p;
  if (*p == '-') ++p;
  const char* const digits = p;
  for (;;) {  // a word at a time while 8 bytes are left: no branch on each digit
    if (end - p < 8) {
      while (p != end && tokens::IsDigit(*p)) ++p;
      break;
    }
    const std::size_t count = LeadingDigits(p);
    p += count;
    if (count < 8) break;
  }
  const auto count = static_cast<std::size_t>(p - digits);
  if (count == 0 || count > 18) return nullptr;
  if (*digits == '0' && (count > 1 || digits != start)) return nullptr;  // 01 or -0
  if (p != end && (*p == '.' || *p == 'e' || *p == 'E')) return nullptr;
  return p;
}

// Where the literal true, false or null that starts at `p` ends; nullptr when none does.
inline const char* LiteralEnd(const char* p, const char* end) {
  const auto is = [&](const char* word, std::size_t length) {
    return static_cast<std::size_t>(end - p) >= length && std::memcmp(p, word, length) == 0;
  };
  switch (*p) {
    case 't':
      return is("true", 4) ? p + 4 : nullptr;
    case 'f':
      return is("false", 5) ? p + 5 : nullptr;
    case 'n':
      return is("null", 4) ? p + 4 : nullptr;
    default:
      return nullptr;
  }
}

// The members of an object in order, or an array's elements, as a list of indices to write.
constexpr auto kAsTheyCame = [] {
  std::array<unsigned char, std::max(SmallValueReader::kMostMembers, SmallValueReader::kMostElements)> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<unsigned char>(i);
  return order;
}();
static_assert(kAsTheyCame.size() <= 256);

}  // namespace

const char* SmallValueReader::ReadObject(const char* p, const char* end, std::size_t levels, TextBuffer& out,
                                         const char*& retryFrom) {
  p_ = p;
  end_ = end;
  readSinceRelease_ = true;
  mostLevels_ = std::min(levels, kMostLevels);
  for (std::size_t level = 1; level <= deepest_; ++level) levels_[level].used = 0;
  deepest_ = 0;
  itemsRead_ = 0;
  containers_.clear();
  if (containers_.capacity() == 0) containers_.reserve(kFirstContainers);
  rewritten_.clear();
  if (mostLevels_ == 0) {
    retryFrom = p + 1;
    return nullptr;
  }
  Item object;
  if (!ReadContainer<true>(1, object)) {
    retryFrom = retryFrom_;
    return nullptr;
  }
  // Nothing written is longer than what was read: every byte comes from the text once (the
  // whitespace and overridden members left out), or from rewritten_ in place of its own.
  char* at = out.Extend(static_cast<std::size_t>(p_ - p) + rewritten_.size() + kSlack);
  // Sized before the writing, which holds on to the orders of the levels above as it goes down.
  if (keyOrders_.size() <= deepest_) keyOrders_.resize(deepest_ + 1);
  Write(object, at);
  out.resize(static_cast<std::size_t>(at - out.data()));
  return p_;
}

void SmallValueReader::StartText() {
  for (KeyOrder& order : keyOrders_) order.count = order.keptCount = 0;
}

namespace {

template <typename List>
void ReleaseListOver(List& list, std::size_t bytes) {
  if (list.capacity() * sizeof(typename List::value_type) > bytes) List().swap(list);
}

}  // namespace

void SmallValueReader::ReleaseOver(std::size_t bytes) {
  if (!readSinceRelease_ && bytes >= releasedTo_) return;  // a small reply's calls, say
  readSinceRelease_ = false;
  releasedTo_ = bytes;
  for (std::size_t level = 1; level <= levelsWithRoom_; ++level) ReleaseListOver(levels_[level].items, bytes);
  ReleaseListOver(containers_, bytes);
  ReleaseListOver(keyOrders_, bytes);
  ReleaseListOver(decoded_, bytes);
  rewritten_.ReleaseOver(bytes);
}

// Room for `items` more after those used, by doubling: a level's room is made at most a few
// times a text, never once an item. (The items' constructor writes nothing.)
void SmallValueReader::MakeRoom(Level& level, std::size_t items) {
  level.items.resize(std::max(2 * level.items.size(), level.used + items));
}

KESTROW_ALWAYS_INLINE const char* SmallValueReader::KeyOrder::AfterKey(std::size_t i, const char* p,
                                                                       const char* end) const {
  const KnownKey& key = keys[i];
  if (key.inWords && end - p >= 16) {  // "key": as two words
    const std::uint64_t first = (LowFirst(p) ^ key.quoted[0]) & key.quotedMask[0];
    const std::uint64_t second = (LowFirst(p + 8) ^ key.quoted[1]) & key.quotedMask[1];
    return (first | second) == 0 ? p + key.length + 3 : nullptr;
  }
  if (static_cast<std::size_t>(end - p) < key.length + 2 || std::memcmp(p, key.key - 1, key.length + 2) != 0) {
    return nullptr;
  }
  p = scan::WhitespaceEnd(p + key.length + 2, end);
  return p != end && *p == ':' ? p + 1 : nullptr;
}

// One container, into `into`: its items are read onto `level`, and those inside them onto the
// levels below. A container whose bytes are what its compact sorted form writes (keys in order,
// no whitespace, every value as it stands) becomes text, its items given back.
//
// The loops run on a local cursor, with strings, plain integers and literals read in place:
// through p_ every store of a pointer into an item could alias it, and the compiler would write
// it back and read it again each time. Each place where compact text has one byte (a colon, a
// comma, a quotation mark) is tried for that byte first; whitespace is skipped only where it is
// not there.
template <bool kObject>
bool SmallValueReader::ReadContainer(std::size_t level, Item& into) {
  constexpr std::size_t kMost = kObject ? kMostMembers : kMostElements;
  constexpr char kClose = kObject ? '}' : ']';
  const char* const end = end_;
  const char* const open = p_;
  Level& room = levels_[level];
  if (level > deepest_) deepest_ = level;
  if (room.items.size() - room.used < kMost) {
    MakeRoom(room, kMost);
    levelsWithRoom_ = std::max(levelsWithRoom_, level);
  }
  const std::size_t first = room.used;
  Item* const items = room.items.data() + first;
  std::size_t count = 0;
  bool inOrder = true;
  bool allText = true;
  std::size_t writtenBytes = 0;  // of the items, were they all written as they stand
  KeyOrder* const known =
      kObject && level < keyOrders_.size() && keyOrders_[level].count > 0 ? &keyOrders_[level] : nullptr;
  if constexpr (kObject) {
    if (known != nullptr && !known->wordsMade) known->MakeWords(end);
  }
  bool fitsKnownOrder = false;
  Next next = Next::kItem;
  const char* p = scan::WhitespaceEnd(open + 1, end);
  if (p != end && *p == kClose) {
    ++p;
    next = Next::kClosed;
  } else if constexpr (kObject) {
    if (known != nullptr) {
      // An object's keys, while they are those known for its level, one after the other: each
      // compared with the one expected as a word or two, none scanned.
      const std::size_t knownCount = known->count;  // local: a store into an item could alias it
      while (count < knownCount) {
        const char* const afterColon = known->AfterKey(count, p, end);
        if (afterColon == nullptr) break;  // read by the loop below, from this key on
        const KnownKey& key = known->keys[count];
        Item& item = items[count++];
        item.key = p + 1;
        item.keyLength = key.length;
        item.keyPrefix = key.prefix;
        writtenBytes += key.length + 3;  // "key":
        p = afterColon;
        next = ValueThenSeparator<kClose>(p, level, item, allText, writtenBytes);
        if (next != Next::kItem) break;
      }
      if (next == Next::kGivenUp) return false;
      // The keys matched so far are in order as far as the known ones are.
      inOrder = count <= known->ascending;
      fitsKnownOrder = next == Next::kClosed && count == knownCount;
    }
  }
  while (next == Next::kItem) {
    // A long array (a log's lines, a list of players) is the general reader's: it borrows runs
    // of elements rather than copying them. Objects inside a large object may try on their own.
    if (count == kMost) return GiveUp(kObject ? open + 1 : open);
    // Stays in place while its value is read: what is inside goes to the levels below.
    Item& item = items[count++];
    if constexpr (kObject) {  // "key": with the whitespace around the colon
      if (p == end || *p != '"') return GiveUp(p);
      const char* const key = p + 1;
      // A key with an escape is sorted by its decoded bytes: the general reader's work.
      const tokens::ScannedString scanned = tokens::ScanString(key, end, /*anyEscapeNeedsDecoding=*/true);
      if (scanned.content != tokens::StringContent::kAsWritten ||
          static_cast<std::size_t>(scanned.close - key) > kLongestKey) {
        return GiveUp(key);
      }
      item.key = key;
      item.keyLength = static_cast<std::uint32_t>(scanned.close - key);
      item.keyPrefix = KeyWord(key, item.keyLength, end);
      if (count > 1 && inOrder) inOrder = KeyLess(items[count - 2], item, end);
      writtenBytes += item.keyLength + 3;  // "key":
      p = scan::WhitespaceEnd(scanned.close + 1, end);
      if (p == end || *p != ':') return GiveUp(p);
      ++p;
    }
    next = ValueThenSeparator<kClose>(p, level, item, allText, writtenBytes);
  }
  if (next == Next::kGivenUp) return false;
  p_ = p;
  // Counted as each container closes: what is kept about one object read stays bounded.
  itemsRead_ += count;
  if (itemsRead_ > kMostItems) return GiveUp(p);
  // Written as they stand, the items and the brackets and commas between them take exactly the
  // bytes they take here when there is no whitespace among them.
  const std::size_t separators = count == 0 ? 2 : count + 1;
  if (allText && inOrder && static_cast<std::size_t>(p - open) == writtenBytes + separators) {
    into.source = Source::kText;
    into.text = open;
    into.length = static_cast<std::size_t>(p - open);
    return true;
  }
  room.used = first + count;
  into.source = Source::kContainer;
  into.at = containers_.size();
  into.length = 0;
  containers_.push_back(
      Container{kObject, inOrder, fitsKnownOrder, known != nullptr ? known->learnt : 0, level, first, count});
  return true;
}

// An item's value, at `p` or after whitespace, then the comma after it (and the whitespace after
// that) or the closing bracket. (Whitespace is all at or below a space, and nothing else that
// may stand in these places is.)
template <char kClose>
KESTROW_ALWAYS_INLINE SmallValueReader::Next SmallValueReader::ValueThenSeparator(const char*& p, std::size_t level,
                                                                                  Item& item, bool& allText,
                                                                                  std::size_t& writtenBytes) {
  const char* const end = end_;
  const auto mayBeBlank = [&](const char* at) { return at != end && static_cast<unsigned char>(*at) <= ' '; };
  if (mayBeBlank(p)) p = scan::WhitespaceEnd(p, end);
  if (p == end) return GivenUp(p);
  if ((p = ReadValue(p, level, item)) == nullptr) return Next::kGivenUp;
  allText = allText && item.source == Source::kText;
  writtenBytes += item.length;
  if (mayBeBlank(p)) p = scan::WhitespaceEnd(p, end);
  if (p == end) return GivenUp(p);
  const char separator = *p++;
  if (separator == kClose) return Next::kClosed;
  if (separator != ',') return GivenUp(p - 1);
  if (mayBeBlank(p)) p = scan::WhitespaceEnd(p, end);
  return Next::kItem;
}

// The value that starts at `p` (before the end), into `item`. Returns the byte after it;
// nullptr where the lane gives up on it.
KESTROW_ALWAYS_INLINE const char* SmallValueReader::ReadValue(const char* p, std::size_t level, Item& item) {
  const char* const end = end_;
  switch (*p) {
    case '"': {
      const tokens::ScannedString scanned = tokens::ScanString(p + 1, end, /*anyEscapeNeedsDecoding=*/false);
      if (scanned.content == tokens::StringContent::kAsWritten) {
        item.source = Source::kText;
        item.text = p;
        item.length = static_cast<std::size_t>(scanned.close + 1 - p);
        return scanned.close + 1;
      }
      p_ = p;
      return ReadString(item) ? p_ : nullptr;
    }
    case '{':
    case '[': {
      if (level == mostLevels_) {  // too deep here: that value may try on its own
        GiveUp(p);
        return nullptr;
      }
      p_ = p;
      const bool read = *p == '{' ? ReadContainer<true>(level + 1, item) : ReadContainer<false>(level + 1, item);
      return read ? p_ : nullptr;
    }
    case 't':
    case 'f':
    case 'n': {
      const char* const word = LiteralEnd(p, end);
      if (word == nullptr) {
        GiveUp(p);
        return nullptr;
      }
      item.source = Source::kText;
      item.text = p;
      item.length = static_cast<std::size_t>(word - p);
      return word;
    }
    default:
      if (const char* const after = PlainIntegerEnd(p, end)) {
        item.source = Source::kText;
        item.text = p;
        item.length = static_cast<std::size_t>(after - p);
        return after;
      }
      p_ = p;
      return ReadNumber(item) ? p_ : nullptr;
  }
}

// A string that is not written as it stands: decoded, then escaped as the compact form writes it.
bool SmallValueReader::ReadString(Item& item) {
  const char* const start = p_ + 1;
  const char* const after = tokens::DecodeString(start, end_, decoded_);
  if (after == nullptr) return GiveUp(start);
  item.source = Source::kRewritten;
  item.at = rewritten_.size();
  rewritten_ += '"';
  AppendEscapedString(rewritten_, decoded_);
  rewritten_ += '"';
  item.length = rewritten_.size() - item.at;
  p_ = after;
  return true;
}

// A number that is not a plain integer: -0, a float, or one for the JSON library (given up).
bool SmallValueReader::ReadNumber(Item& item) {
  const char* const start = p_;
  const tokens::ScannedNumber number = tokens::ScanNumber(p_, end_);
  const std::string_view text(start, static_cast<std::size_t>(number.end - start));
  item.source = Source::kRewritten;
  item.at = rewritten_.size();
  switch (number.kind) {
    case tokens::NumberKind::kInteger:
      item.source = Source::kText;
      item.text = start;
      break;
    case tokens::NumberKind::kNegativeZero:
      rewritten_ += '0';
      break;
    case tokens::NumberKind::kFloat: {
      double value = 0;
      if (!tokens::ConvertFloat(text, value)) return GiveUp(number.end);
      rewritten_.append(tokens::FloatText(value));
      break;
    }
    case tokens::NumberKind::kUnsettled:
      return GiveUp(number.end);
  }
  item.length = item.source == Source::kText ? text.size() : rewritten_.size() - item.at;
  p_ = number.end;
  return true;
}

// Keys are compared by their first 8 bytes (the prefixes), then, for keys of up to 16 bytes,
// by their next 8 as one word; only longer keys are compared byte by byte.
bool SmallValueReader::KeyLess(const Item& a, const Item& b, const char* end) {
  if (a.keyPrefix != b.keyPrefix) return a.keyPrefix < b.keyPrefix;
  if (a.keyLength <= 8 && b.keyLength <= 8) return false;  // the same key
  if (a.keyLength <= 16 && b.keyLength <= 16) {
    // A key of 8 bytes or fewer has no bytes after its prefix: its next word is zero.
    const std::uint64_t aNext = a.keyLength > 8 ? KeyWord(a.key + 8, a.keyLength - 8, end) : 0;
    const std::uint64_t bNext = b.keyLength > 8 ? KeyWord(b.key + 8, b.keyLength - 8, end) : 0;
    return aNext < bNext;
  }
  return tokens::KeyLess({a.key, a.keyLength}, {b.key, b.keyLength});
}

namespace {

// Whether the bytes after the first 8 of two keys of the same `length` (over 8) are the same.
bool KeyRestsEqual(const char* a, const char* b, std::size_t length, const char* end) {
  if (length <= 16) return KeyWord(a + 8, length - 8, end) == KeyWord(b + 8, length - 8, end);
  return std::memcmp(a + 8, b + 8, length - 8) == 0;
}

}  // namespace

bool SmallValueReader::KeyEqual(const Item& a, const Item& b, const char* end) {
  return a.keyPrefix == b.keyPrefix && a.keyLength == b.keyLength &&
         (a.keyLength <= 8 || KeyRestsEqual(a.key, b.key, a.keyLength, end));
}

// A stable insertion sort of an object's members by key: a key moves only past greater keys, so
// the last of equal keys stays last, and it is the one kept. The sort runs on the keys' prefixes
// packed beside their indices, the items looked at only for keys whose prefixes are the same.
// Fills order[0, count).
void SmallValueReader::SortByKey(const Item* items, std::size_t count, unsigned char* order, const char* end) {
  static_assert(kMostMembers <= 256);
  struct Entry {
    std::uint64_t prefix;
    std::size_t item;
  } entries[kMostMembers];
  for (std::size_t i = 0; i < count; ++i) {
    const Entry entry{items[i].keyPrefix, i};
    std::size_t j = i;
    for (; j > 0; --j) {
      const Entry& before = entries[j - 1];
      const bool less = entry.prefix != before.prefix ? entry.prefix < before.prefix
                                                      : KeyLess(items[entry.item], items[before.item], end);
      if (!less) break;
      entries[j] = before;
    }
    entries[j] = entry;
  }
  for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<unsigned char>(entries[i].item);
}

namespace {

// Copies [from, from + length) to `at`. A piece of up to 32 (or 64) bytes with as many readable
// bytes from `from` on (before `end`) is copied as 32 (or 64) bytes, without a branch on its
// length: the bytes past it are written over by what follows, or lie in the room left after
// the written text (at most kSlack - 1 bytes past the piece).
inline void CopyPiece(char*& at, const char* from, std::size_t length, const char* end) {
  constexpr std::size_t kBlock = SmallValueReader::kSlack;
  const auto readable = static_cast<std::size_t>(end - from);
  if (length <= kBlock && readable >= kBlock) {
    std::memcpy(at, from, 16);
    std::memcpy(at + 16, from + 16, 16);
  } else if (length <= 2 * kBlock && readable >= 2 * kBlock) {
    std::memcpy(at, from, 32);
    std::memcpy(at + 32, from + 32, 32);
  } else {
    CopyBytes(at, from, length);
  }
  at += length;
}

}  // namespace

bool SmallValueReader::KeyOrder::Fits(const Item* items, std::size_t members, const char* end) const {
  if (members != count) return false;
  for (std::size_t i = 0; i < members; ++i) {
    const Item& item = items[i];
    if (item.keyPrefix != keys[i].prefix || item.keyLength != keys[i].length) return false;
    if (item.keyLength > 8 && !KeyRestsEqual(item.key, keys[i].key, item.keyLength, end)) return false;
  }
  return true;
}

std::size_t SmallValueReader::KeptInKeyOrder(const Item* items, std::size_t count, unsigned char* kept,
                                             const char* end) {
  unsigned char order[kMostMembers];
  SortByKey(items, count, order, end);
  std::size_t keptCount = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const bool overridden = k + 1 < count && KeyEqual(items[order[k]], items[order[k + 1]], end);
    if (!overridden) kept[keptCount++] = order[k];
  }
  return keptCount;
}

void SmallValueReader::KeyOrder::Learn(const Item* items, std::size_t members, const char* end) {
  count = members;
  for (std::size_t i = 0; i < members; ++i) {
    KnownKey& key = keys[i];
    key.prefix = items[i].keyPrefix;
    key.length = items[i].keyLength;
    key.key = items[i].key;
    key.inWords = key.length + 3 <= 16;
  }
  wordsMade = false;
  ascending = std::min<std::size_t>(members, 1);
  while (ascending < members && KeyLess(items[ascending - 1], items[ascending], end)) ++ascending;
  if (ascending == members) {  // no key twice: every member is written, as they came
    std::memcpy(kept, kAsTheyCame.data(), members);
    keptCount = members;
  } else {
    keptCount = KeptInKeyOrder(items, members, kept, end);
  }
  ++learnt;
}

namespace {

// The low `bytes` bytes (at most 8) of a word set, as a mask.
std::uint64_t LowBytesMask(std::size_t bytes) {
  return bytes >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1;
}

}  // namespace

void SmallValueReader::KeyOrder::MakeWords(const char* end) {
  for (std::size_t i = 0; i < count; ++i) {
    KnownKey& key = keys[i];
    if (!key.inWords) continue;
    const char* const quoted = key.key - 1;
    const std::size_t bytes = key.length + 2;  // with the quotes; the colon follows
    const std::uint64_t keyMask[2] = {LowBytesMask(bytes), LowBytesMask(bytes - std::min<std::size_t>(bytes, 8))};
    if (end - quoted >= 16) {  // two loads, the bytes past the key masked off
      key.quoted[0] = LowFirst(quoted) & keyMask[0];
      key.quoted[1] = LowFirst(quoted + 8) & keyMask[1];
    } else {
      key.quoted[0] = key.quoted[1] = 0;  // near the text's end: byte by byte, none read past it
      for (std::size_t b = 0; b < bytes; ++b) {
        key.quoted[b / 8] |= std::uint64_t{static_cast<unsigned char>(quoted[b])} << (8 * (b % 8));
      }
    }
    // The colon, wherever it stood in the object the order was learnt from, right after the key.
    key.quoted[bytes / 8] |= std::uint64_t{':'} << (8 * (bytes % 8));
    key.quotedMask[0] = LowBytesMask(bytes + 1);
    key.quotedMask[1] = LowBytesMask(bytes + 1 - std::min<std::size_t>(bytes + 1, 8));
  }
  wordsMade = true;
}

KESTROW_ALWAYS_INLINE void SmallValueReader::Write(const Item& value, char*& at) {
  switch (value.source) {
    case Source::kText:
      CopyPiece(at, value.text, value.length, end_);
      break;
    case Source::kRewritten:
      CopyPiece(at, rewritten_.data() + value.at, value.length, rewritten_.data() + rewritten_.size());
      break;
    case Source::kContainer:
      WriteContainer(value.at, at);
      break;
  }
}

// Writes a container read, at `at`: an object's members in key order, those a later duplicate
// overrides left out. The order is worked out once for a run of objects on one level whose keys
// come the same way (the players of a list, say), and reused while they do. Members that stand
// in the text as they are written ("key":value with nothing between) and one after the other
// in the order written are copied as one piece, the commas between them with them.
void SmallValueReader::WriteContainer(std::size_t container, char*& at) {
  const Container& read = containers_[container];
  const Item* const items = levels_[read.level].items.data() + read.firstItem;
  const unsigned char* order = kAsTheyCame.data();
  std::size_t count = read.count;
  if (read.isObject) {
    KeyOrder& known = keyOrders_[read.level];
    // Read against the order known now, its keys told whether they fit it; read against one
    // learnt before it, or none, they are compared again.
    const bool readAgainstThis = read.knownOrderLearnt != 0 && read.knownOrderLearnt == known.learnt;
    const bool fits = readAgainstThis ? read.fitsKnownOrder : known.Fits(items, read.count, end_);
    if (!fits) known.Learn(items, read.count, end_);
    if (!read.inOrder) {
      order = known.kept;
      count = known.keptCount;
    }
  }
  char* out = at;  // local: a store through `at` could alias it
  *out++ = read.isObject ? '{' : '[';
  const char* runFrom = nullptr;  // the piece of text being gathered, [runFrom, runTo)
  const char* runTo = nullptr;
  for (std::size_t k = 0; k < count; ++k) {
    const Item& item = items[order[k]];
    const bool stands = item.source == Source::kText && (!read.isObject || item.text == item.key + item.keyLength + 2);
    if (stands) {
      const char* const from = read.isObject ? item.key - 1 : item.text;
      if (from - 1 == runTo) {  // the comma between the two is all there is between them
        runTo = item.text + item.length;
        continue;
      }
      if (runFrom != nullptr) CopyPiece(out, runFrom, static_cast<std::size_t>(runTo - runFrom), end_);
      if (k > 0) *out++ = ',';
      runFrom = from;
      runTo = item.text + item.length;
      continue;
    }
    if (runFrom != nullptr) {
      CopyPiece(out, runFrom, static_cast<std::size_t>(runTo - runFrom), end_);
      runFrom = runTo = nullptr;
    }
    if (k > 0) *out++ = ',';
    if (read.isObject) {
      CopyPiece(out, item.key - 1, item.keyLength + 2, end_);  // "key", as it stands
      *out++ = ':';
    }
    Write(item, out);
  }
  if (runFrom != nullptr) CopyPiece(out, runFrom, static_cast<std::size_t>(runTo - runFrom), end_);
  *out++ = read.isObject ? '}' : ']';
  at = out;
}

namespace {

// Past the closing quotation mark of the string whose content starts at `p`, when it is ASCII
// with no escape and no control byte (written as it stands); nullptr for any other.
KESTROW_ALWAYS_INLINE const char* PlainStringEnd(const char* p, const char* end) {
  const char* const stop = scan::StringStopFrom(p, end);
  return stop != end && *stop == '"' ? stop + 1 : nullptr;
}

// Where the value at `p` (before `end`) ends, when it is one a small reply's lane writes as it
// stands: a plain string, a literal or a plain integer. nullptr for any other.
KESTROW_ALWAYS_INLINE const char* PlainValueEnd(const char* p, const char* end) {
  switch (*p) {
    case '"':
      return PlainStringEnd(p + 1, end);
    case 't':
    case 'f':
    case 'n':
      return LiteralEnd(p, end);
    case '{':
    case '[':
      return nullptr;
    default:
      return PlainIntegerEnd(p, end);
  }
}

}  // namespace

// Reads the members of the object that opens at `p` into members[0, count), each a key and a
// value that stand as they are written. False for a text the lane does not read.
bool SmallValueReader::ReadSmallReplyMembers(const char* p, const char* end, Item* members, std::size_t& count) {
  p = scan::WhitespaceEnd(p, end);
  if (p == end || *p != '{') return false;
  p = scan::WhitespaceEnd(p + 1, end);
  if (p != end && *p == '}') return scan::WhitespaceEnd(p + 1, end) == end;
  for (;;) {
    if (count == kMostMembers || p == end || *p != '"') return false;
    Item& member = members[count++];
    const char* const keyEnd = PlainStringEnd(p + 1, end);
    if (keyEnd == nullptr) return false;
    member.key = p + 1;
    member.keyLength = static_cast<std::uint32_t>(keyEnd - p - 2);
    member.keyPrefix = KeyWord(member.key, member.keyLength, end);
    p = scan::WhitespaceEnd(keyEnd, end);
    if (p == end || *p != ':') return false;
    p = scan::WhitespaceEnd(p + 1, end);
    if (p == end) return false;
    const char* const valueEnd = PlainValueEnd(p, end);
    if (valueEnd == nullptr) return false;
    member.source = Source::kText;
    member.text = p;
    member.length = static_cast<std::size_t>(valueEnd - p);
    p = scan::WhitespaceEnd(valueEnd, end);
    if (p == end) return false;
    const char separator = *p;
    p = scan::WhitespaceEnd(p + 1, end);
    if (separator == '}') return p == end;
    if (separator != ',') return false;
  }
}

bool SmallValueReader::WriteSmallReply(const char* text, const char* end, TextBuffer& out) {
  if (static_cast<std::size_t>(end - text) > kSmallReplyBytes) return false;
  Item members[kMostMembers];
  std::size_t count = 0;
  if (!ReadSmallReplyMembers(text, end, members, count)) return false;
  unsigned char kept[kMostMembers];
  const std::size_t keptCount = KeptInKeyOrder(members, count, kept, end);
  // Nothing written is longer than the text: its whitespace and overridden members are left out.
  char* at = out.Extend(static_cast<std::size_t>(end - text) + kSlack);
  *at++ = '{';
  for (std::size_t k = 0; k < keptCount; ++k) {
    const Item& member = members[kept[k]];
    if (k > 0) *at++ = ',';
    if (member.text == member.key + member.keyLength + 2) {  // "key":value, nothing between
      CopyPiece(at, member.key - 1, member.keyLength + 3 + member.length, end);
      continue;
    }
    CopyPiece(at, member.key - 1, member.keyLength + 2, end);
    *at++ = ':';
    CopyPiece(at, member.text, member.length, end);
  }
  *at++ = '}';
  out.resize(static_cast<std::size_t>(at - out.data()));
  return true;
}

}  // namespace kestrow
