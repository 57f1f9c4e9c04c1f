#include "small_value_reader.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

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

// The first 8 bytes of a key as a big-endian number, zeros after a shorter key: keys compare as
// their prefixes do unless the prefixes are equal. (The keys read here hold no zero byte, so a
// key that begins another still compares lower.)
std::uint64_t KeyPrefix(const char* key, std::size_t length, const char* end) {
  if (length == 0) return 0;
  std::uint64_t word = 0;
  if (end - key >= 8) {
    std::memcpy(&word, key, 8);
    if constexpr (std::endian::native == std::endian::little) word = ByteSwapped(word);
    if (length < 8) word &= ~std::uint64_t{0} << (8 * (8 - length));
    return word;
  }
  for (std::size_t i = 0; i < 8; ++i) word = word << 8 | (i < length ? static_cast<unsigned char>(key[i]) : 0u);
  return word;
}

// Where a plain integer that starts at `p` ends: up to 18 digits with no leading zero, not -0,
// and not followed by a fraction or an exponent. nullptr for any other number, or none.
inline const char* PlainIntegerEnd(const char* p, const char* end) {
  const char* const start = p;
  if (*p == '-') ++p;
  const char* const digits = p;
  while (p != end && tokens::IsDigit(*p)) ++p;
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
    case 't': return is("true", 4) ? p + 4 : nullptr;
    case 'f': return is("false", 5) ? p + 5 : nullptr;
    case 'n': return is("null", 4) ? p + 4 : nullptr;
    default: return nullptr;
  }
}

}  // namespace

const char* SmallValueReader::ReadObject(const char* p, const char* end, std::size_t levels, TextBuffer& out,
                                         const char*& retryFrom) {
  p_ = p;
  end_ = end;
  levels_ = std::min(levels, kMostLevels);
  for (std::size_t level = 1; level <= deepest_; ++level) items_[level].clear();
  deepest_ = 0;
  itemsRead_ = 0;
  containers_.clear();
  if (containers_.capacity() == 0) containers_.reserve(kFirstContainers);
  rewritten_.clear();
  std::size_t object = 0;
  if (levels_ == 0) {
    retryFrom = p + 1;
    return nullptr;
  }
  if (!ReadContainer(1, true, object)) {
    retryFrom = retryFrom_;
    return nullptr;
  }
  // Nothing written is longer than what was read: every byte comes from the text once (the
  // whitespace and overridden members left out), or from rewritten_ in place of its own.
  char* at = out.Extend(static_cast<std::size_t>(p_ - p) + rewritten_.size() + kSlack);
  // Sized before the writing, which holds on to the orders of the levels above as it goes down.
  if (deepest_ > 1 && keyOrders_.size() <= deepest_) keyOrders_.resize(deepest_ + 1);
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
  for (std::size_t level = 1; level <= levelsWithRoom_; ++level) ReleaseListOver(items_[level], bytes);
  ReleaseListOver(containers_, bytes);
  ReleaseListOver(keyOrders_, bytes);
  ReleaseListOver(decoded_, bytes);
  rewritten_.ReleaseOver(bytes);
}

// The loop runs on a local cursor, with strings, plain integers and literals read in place:
// through p_ every store of a pointer into an item could alias it, and the compiler would write
// it back and read it again each time.
bool SmallValueReader::ReadContainer(std::size_t level, bool isObject, std::size_t& index) {
  const char* const end = end_;
  const char* const open = p_;
  const char* p = scan::WhitespaceEnd(open + 1, end);
  const char bracket = isObject ? '}' : ']';
  std::vector<Item>& items = items_[level];
  if (level > deepest_) deepest_ = level;
  // Room at once for the most members an object may have: growing by doubling would cost a
  // small reply several allocations on each level.
  if (items.capacity() == 0) {
    items.reserve(kMostMembers);
    levelsWithRoom_ = std::max(levelsWithRoom_, level);
  }
  const std::size_t first = items.size();
  bool inOrder = true;
  if (p != end && *p == bracket) {
    ++p;
  } else {
    for (;;) {
      if (isObject && items.size() - first == kMostMembers) return GiveUp(open + 1);  // objects inside may try
      // A long array (a log's lines, a list of players) is the general reader's: it borrows runs
      // of elements rather than copying them.
      if (!isObject && items.size() - first == kMostElements) return GiveUp(open);
      if (++itemsRead_ > kMostItems) return GiveUp(p);
      // Stays in place while its value is read: what is inside goes to the levels below.
      Item& item = items.emplace_back();
      if (isObject) {  // "key": with the whitespace around the colon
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
        item.keyPrefix = KeyPrefix(key, item.keyLength, end);
        if (items.size() - first > 1 && inOrder && !KeyLess(items[items.size() - 2], item)) inOrder = false;
        p = scan::WhitespaceEnd(scanned.close + 1, end);
        if (p == end || *p != ':') return GiveUp(p);
        p = scan::WhitespaceEnd(p + 1, end);
        if (p == end) return GiveUp(p);
      } else if (p == end) {
        return GiveUp(p);
      }
      if (*p == '"') {
        const tokens::ScannedString scanned = tokens::ScanString(p + 1, end, /*anyEscapeNeedsDecoding=*/false);
        if (scanned.content == tokens::StringContent::kAsWritten) {
          item.source = Source::kText;
          item.text = p;
          item.length = static_cast<std::size_t>(scanned.close + 1 - p);
          p = scanned.close + 1;
        } else {
          p_ = p;
          if (!ReadString(item)) return false;
          p = p_;
        }
      } else if (*p == '{' || *p == '[') {
        if (level == levels_) return GiveUp(p);  // too deep here: that value may try on its own
        item.source = Source::kContainer;
        p_ = p;
        if (!ReadContainer(level + 1, *p == '{', item.at)) return false;
        p = p_;
      } else if (const char* const after = PlainIntegerEnd(p, end)) {
        item.source = Source::kText;
        item.text = p;
        item.length = static_cast<std::size_t>(after - p);
        p = after;
      } else if (const char* const word = LiteralEnd(p, end)) {
        item.source = Source::kText;
        item.text = p;
        item.length = static_cast<std::size_t>(word - p);
        p = word;
      } else {
        p_ = p;
        if (!ReadNumber(item)) return false;
        p = p_;
      }
      // A comma, or the closing bracket.
      p = scan::WhitespaceEnd(p, end);
      if (p == end) return GiveUp(p);
      const char next = *p++;
      if (next == bracket) break;
      if (next != ',') return GiveUp(p - 1);
      p = scan::WhitespaceEnd(p, end);
    }
  }
  p_ = p;
  index = containers_.size();
  containers_.push_back(Container{isObject, inOrder, level, first, items.size() - first});
  return true;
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

bool SmallValueReader::KeyLess(const Item& a, const Item& b) {
  if (a.keyPrefix != b.keyPrefix) return a.keyPrefix < b.keyPrefix;
  if (a.keyLength <= 8 && b.keyLength <= 8) return false;  // the same key
  return tokens::KeyLess({a.key, a.keyLength}, {b.key, b.keyLength});
}

bool SmallValueReader::KeyEqual(const Item& a, const Item& b) {
  return a.keyPrefix == b.keyPrefix && a.keyLength == b.keyLength &&
         (a.keyLength <= 8 || std::memcmp(a.key + 8, b.key + 8, a.keyLength - 8) == 0);
}

// A stable insertion sort of an object's members by key: a key moves only past greater keys, so
// the last of equal keys stays last, and it is the one kept. Fills order[0, count).
void SmallValueReader::SortByKey(const Item* items, std::size_t count, unsigned char* order) {
  static_assert(kMostMembers <= 256);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t j = i;
    for (; j > 0 && KeyLess(items[i], items[order[j - 1]]); --j) order[j] = order[j - 1];
    order[j] = static_cast<unsigned char>(i);
  }
}

namespace {

// Copies [from, from + length) to `at`. A piece of up to 32 bytes with 32 readable bytes from
// `from` on (before `end`) is copied as 32 bytes, without a branch on its length: the bytes past
// it are written over by what follows, or lie in the room left after the written text.
inline void CopyPiece(char*& at, const char* from, std::size_t length, const char* end) {
  if (length <= SmallValueReader::kSlack && end - from >= static_cast<std::ptrdiff_t>(SmallValueReader::kSlack)) {
    std::memcpy(at, from, 16);
    std::memcpy(at + 16, from + 16, 16);
  } else {
    CopyBytes(at, from, length);
  }
  at += length;
}

}  // namespace

bool SmallValueReader::KeyOrder::Fits(const Item* items, std::size_t members) const {
  if (members != count) return false;
  for (std::size_t i = 0; i < members; ++i) {
    const Item& item = items[i];
    if (item.keyPrefix != prefixes[i] || item.keyLength != lengths[i]) return false;
    if (item.keyLength > 8 && std::memcmp(item.key + 8, keys[i] + 8, item.keyLength - 8) != 0) return false;
  }
  return true;
}

std::size_t SmallValueReader::KeptInKeyOrder(const Item* items, std::size_t count, unsigned char* kept) {
  unsigned char order[kMostMembers];
  SortByKey(items, count, order);
  std::size_t keptCount = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const bool overridden = k + 1 < count && KeyEqual(items[order[k]], items[order[k + 1]]);
    if (!overridden) kept[keptCount++] = order[k];
  }
  return keptCount;
}

void SmallValueReader::KeyOrder::Learn(const Item* items, std::size_t members) {
  count = members;
  for (std::size_t i = 0; i < members; ++i) {
    prefixes[i] = items[i].keyPrefix;
    lengths[i] = items[i].keyLength;
    keys[i] = items[i].key;
  }
  keptCount = KeptInKeyOrder(items, members, kept);
}

// Writes a container read, at `at`: an object's members in key order, those a later duplicate
// overrides left out. The order is worked out once for a run of objects on one level whose keys
// come the same way (the players of a list, say), and reused while they do. The object read is
// the only one on its own level, so its order is worked out where it is used, never kept.
void SmallValueReader::Write(std::size_t container, char*& at) {
  const Container& read = containers_[container];
  const Item* const items = items_[read.level].data() + read.firstItem;
  const unsigned char* kept = nullptr;
  std::size_t count = read.count;
  unsigned char outermostKept[kMostMembers];
  if (read.isObject && !read.inOrder && read.level == 1) {
    count = KeptInKeyOrder(items, read.count, outermostKept);
    kept = outermostKept;
  } else if (read.isObject && !read.inOrder) {
    KeyOrder& order = keyOrders_[read.level];
    if (!order.Fits(items, read.count)) order.Learn(items, read.count);
    kept = order.kept;
    count = order.keptCount;
  }
  const char* const rewrittenEnd = rewritten_.data() + rewritten_.size();
  char* out = at;  // local: a store through `at` could alias it
  *out++ = read.isObject ? '{' : '[';
  for (std::size_t k = 0; k < count; ++k) {
    const Item& item = items[kept != nullptr ? kept[k] : k];
    if (k > 0) *out++ = ',';
    if (read.isObject) {
      CopyPiece(out, item.key - 1, item.keyLength + 2, end_);  // "key", as it stands
      *out++ = ':';
    }
    switch (item.source) {
      case Source::kText:
        CopyPiece(out, item.text, item.length, end_);
        break;
      case Source::kRewritten:
        CopyPiece(out, rewritten_.data() + item.at, item.length, rewrittenEnd);
        break;
      case Source::kContainer:
        Write(item.at, out);
        break;
    }
  }
  *out++ = read.isObject ? '}' : ']';
  at = out;
}

}  // namespace kestrow
