// The fast lane of the reply reader: small objects (a player, a server's settings, the lower
// levels of a tree) read whole, then written once in their compact sorted form, every byte
// straight from where it stands in the reply. Everything this lane is not made for (a long
// array, an object of many members, deep nesting, a key with an escape, a number the JSON
// library must settle, a fault) it leaves to the general reader, with nothing written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "text_buffer.h"

namespace kestrow {

class SmallValueReader {
 public:
  static constexpr std::size_t kMostLevels = 16;  // of objects and arrays, the object's own included
  static constexpr std::size_t kMostMembers = 24;  // of one object
  static constexpr std::size_t kMostElements = 64;  // of one array
  static constexpr std::size_t kLongestKey = 1 << 20;
  // Of one object read, all levels together: what is kept about them stays below a megabyte,
  // however the reply is shaped.
  static constexpr std::size_t kMostItems = 16 << 10;
  // Short pieces are copied 32 bytes at a time: the room the writing may use past its end.
  static constexpr std::size_t kSlack = 32;

  // Reads the object that starts at `p` (its opening brace), nested at most `levels` levels
  // deep (and at most kMostLevels), and appends its compact sorted text to `out`. Returns where
  // the object ends in the text. Returns nullptr when the object is not one this lane reads,
  // with nothing written and `retryFrom` set to the first place in the text where a later
  // object may try this lane again (no object that starts before it would get further).
  const char* ReadObject(const char* p, const char* end, std::size_t levels, TextBuffer& out, const char*& retryFrom);

  // The lane for a small reply (a server's answer to a small call): a text of at most
  // kSmallReplyBytes that is one object of at most kMostMembers members with no container
  // inside, whose keys and strings are ASCII with no escape and whose numbers are plain integers
  // (up to 18 digits, no fraction or exponent), whitespace anywhere between its tokens. Read in
  // one pass over its members, then written to `out` in key order, the last of duplicate keys
  // kept. Returns false, with nothing written, for any other text: the general reader's.
  static constexpr std::size_t kSmallReplyBytes = 512;
  static bool WriteSmallReply(const char* text, const char* end, TextBuffer& out);

  // Before the objects of another text are read: what was learned from the last one points into
  // it, and is forgotten.
  void StartText();
  // Gives back the room of each list that has grown past `bytes`.
  void ReleaseOver(std::size_t bytes);

 private:
  enum class Source : unsigned char {
    kText,  // the value's bytes stand in the reply as they are written
    kRewritten,  // they are in rewritten_ (a string decoded and escaped again, a float, -0)
    kContainer,  // an object or array whose bytes are not written as they stand, containers_[at]
  };
  // A member of an object or an element of an array.
  struct Item {
    Item() {}  // left unwritten: every field is set as the item is read
    const char* key;  // a member's key, as it is written (keys with escapes are not read here)
    std::uint64_t keyPrefix;  // its first 8 bytes, big-endian, zeros after a shorter key
    const char* text;  // kText
    std::size_t at;  // kRewritten: where in rewritten_; kContainer: which container
    std::size_t length;  // kText, kRewritten
    std::uint32_t keyLength;
    Source source;
  };
  struct Container {
    bool isObject;
    bool inOrder;  // an object's keys came in ascending order, with no key twice
    // An object's keys were read as those of the key order known for its level, as learnt
    // that time (KeyOrder::learnt; 0 when none was known): whether they all were, and so fit it.
    bool fitsKnownOrder;
    std::size_t knownOrderLearnt;
    std::size_t level, firstItem, count;  // into levels_[level]
  };
  // The items of the containers read on one level: one container is read whole before the next
  // on its level begins, so each container's items stand together. All of `items` is room that
  // may be written; the first `used` hold the items of containers read.
  struct Level {
    std::vector<Item> items;
    std::size_t used = 0;
  };

  // What follows an item's value.
  enum class Next {
    kItem,  // a comma: another item
    kClosed,  // the container's closing bracket
    kGivenUp,  // anything else, or a value the lane does not read
  };
  template <bool kObject>
  bool ReadContainer(std::size_t level, Item& into);
  template <char kClose>
  Next ValueThenSeparator(const char*& p, std::size_t level, Item& item, bool& allText, std::size_t& writtenBytes);
  const char* ReadValue(const char* p, std::size_t level, Item& item);
  bool ReadString(Item& item);
  bool ReadNumber(Item& item);
  void MakeRoom(Level& level, std::size_t items);
  // Fails the read: a later object may try again from `retryFrom`.
  bool GiveUp(const char* retryFrom) {
    retryFrom_ = retryFrom;
    return false;
  }
  Next GivenUp(const char* retryFrom) {
    retryFrom_ = retryFrom;
    return Next::kGivenUp;
  }

  static bool KeyLess(const Item& a, const Item& b, const char* end);
  static bool KeyEqual(const Item& a, const Item& b, const char* end);
  static void SortByKey(const Item* items, std::size_t count, unsigned char* order, const char* end);
  // Fills kept[0, returned) with the members to write, in key order: each key's last.
  static std::size_t KeptInKeyOrder(const Item* items, std::size_t count, unsigned char* kept, const char* end);
  // The small reply lane's reading (see WriteSmallReply).
  static bool ReadSmallReplyMembers(const char* p, const char* end, Item* members, std::size_t& count);
  void Write(const Item& value, char*& at);
  void WriteContainer(std::size_t container, char*& at);

  // A key of an object whose keys come as those of the last object written on its level.
  struct KnownKey {
    std::uint64_t prefix;  // as Item::keyPrefix
    const char* key;
    std::uint32_t length;
    bool inWords;  // the key, its quotes and a colon fit in the two words
    // With the quotes and a colon ("key":), as LowFirst words, zeros past the colon; and which
    // of their bytes those are.
    std::uint64_t quoted[2], quotedMask[2];
  };
  // The keys of the last object written on a level, and the order to write its members in: the
  // objects of a list (the players of a reply, say) mostly come with the same keys in the same
  // order. Their keys are then read by comparing the bytes with those expected, a word at a
  // time, and their order is not worked out again.
  struct KeyOrder {
    // Only the counts are set: the lists are written as far as Learn uses them, never read
    // past `count` (zeroing them all would cost a small call more than its reading).
    KeyOrder() {}
    // Where the value begins when the key that opens at `p` is the `i`th known one, followed by
    // its colon (right after it, for a key compared as words); nullptr when it is not.
    const char* AfterKey(std::size_t i, const char* p, const char* end) const;
    bool Fits(const Item* items, std::size_t members, const char* end) const;
    void Learn(const Item* items, std::size_t members, const char* end);
    // Sets the keys' words, which AfterKey compares: made only once an object is read against
    // this order, so that a reply of one object never pays for them.
    void MakeWords(const char* end);
    std::size_t count = 0, keptCount = 0;
    bool wordsMade = false;
    std::size_t ascending = 0;  // how many of the first keys are in strictly ascending order
    std::size_t learnt = 0;  // how many times it was learnt: a container read against it records this
    KnownKey keys[kMostMembers];
    unsigned char kept[kMostMembers];  // the members written, in order
  };

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::size_t mostLevels_ = 0;
  const char* retryFrom_ = nullptr;
  Level levels_[kMostLevels + 1];
  std::size_t deepest_ = 0;  // the deepest level with items
  std::size_t levelsWithRoom_ = 0;  // no level deeper has had room made for its items
  // Since the last ReleaseOver, no object was read, and every list is within `releasedTo_`
  // bytes: a release to as many bytes or more has nothing to give back.
  bool readSinceRelease_ = false;
  std::size_t releasedTo_ = 0;
  std::size_t itemsRead_ = 0;
  // By level, the object read's own (level 1) included: kept for the whole text, since the
  // objects of a list (the players of a reply, say) are each read as an object of their own.
  std::vector<KeyOrder> keyOrders_;
  static constexpr std::size_t kFirstContainers = 16;  // room for them made at once
  std::vector<Container> containers_;  // in the order they closed
  TextBuffer rewritten_;
  std::string decoded_;
};

}  // namespace kestrow
