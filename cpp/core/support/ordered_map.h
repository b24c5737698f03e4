// OrderedMap: a hash map that keeps its entries in insertion order. The symbol map (by Codes),
// every order book (by order id) and the candle history map are OrderedMaps.
//
// Order rules, which the strategy can see through iteration:
// - a new key is appended;
// - assigning to an existing key keeps its place;
// - erasing moves the last entry into the freed place (the map is never re-sorted, so erasing
//   is O(1) and an index-based iterator never sees an entry twice before the cursor).
//
// Layout: the entries live in one vector in order, and an open-addressing index (linear
// probing, at most half full) holds for each entry its position and 32 bits of its hash. Why not
// std::unordered_map<K, size_t> as the index: that would store every key a second time (an extra
// string allocation per order id) and allocate a node per entry; here a key is stored once, a
// lookup compares stored hash bits before it touches a key, growing never rehashes a key, and a
// new entry allocates nothing beyond the two vectors' amortised growth.
//
// Not thread-safe by itself: the records that hold an OrderedMap guard it with their lock.
// Pointers and references into the map are invalidated by InsertOrAssign, Erase and Clear.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace quorix {

// Hash and KeyEqual may accept other key types than K (heterogeneous lookup): an order book
// keyed by std::string is searched with a std::string_view.
template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<>>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  // The entry at `index` in iteration order. Precondition: index < size().
  const Entry& At(std::size_t index) const noexcept { return entries_[index]; }

  // The index of `key`, or npos.
  template <typename Q>
  std::size_t Find(const Q& key) const noexcept {
    const std::size_t slot = FindSlot(key, HashOf(key));
    return slot == npos ? npos : slots_[slot].entry - 1;
  }
  template <typename Q>
  bool Contains(const Q& key) const noexcept {
    return Find(key) != npos;
  }
  // The value of `key`, or nullptr.
  template <typename Q>
  const V* Get(const Q& key) const noexcept {
    const std::size_t index = Find(key);
    return index == npos ? nullptr : &entries_[index].second;
  }
  template <typename Q>
  V* Get(const Q& key) noexcept {
    const std::size_t index = Find(key);
    return index == npos ? nullptr : &entries_[index].second;
  }

  // Stores `value` under `key`: in the key's place when it is present, else appended. Returns
  // the entry's index and whether it is new. Precondition: size() < 2^32 - 1.
  std::pair<std::size_t, bool> InsertOrAssign(K key, V value);

  // Removes `key`, moving the last entry into its place. False when the key is absent.
  template <typename Q>
  bool Erase(const Q& key) noexcept;

  // Removes every entry; keeps the capacity.
  void Clear() noexcept;

  void Reserve(std::size_t count);

  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

 private:
  struct Slot {
    std::uint32_t entry;  // index of the entry + 1; 0 marks an empty slot
    std::uint32_t hash;
  };
  static constexpr std::size_t kMinSlots = 8;

  // Fibonacci hashing: the multiplication spreads hashes that are small integers (std::hash of
  // an enum is the value itself), and the top bits are the best mixed.
  template <typename Q>
  static std::uint32_t HashOf(const Q& key) noexcept {
    const auto h = static_cast<std::uint64_t>(Hash{}(key));
    return static_cast<std::uint32_t>((h * 0x9E3779B97F4A7C15ull) >> 32);
  }
  std::size_t Home(std::uint32_t hash) const noexcept { return hash >> shift_; }
  std::size_t Mask() const noexcept { return slots_.size() - 1; }

  template <typename Q>
  std::size_t FindSlot(const Q& key, std::uint32_t hash) const noexcept;
  std::size_t SlotOfEntry(std::size_t index) const noexcept;
  void RemoveSlot(std::size_t slot) noexcept;
  void PlaceSlot(Slot slot) noexcept;
  void Grow(std::size_t slot_count);

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> hashes_;  // hashes_[i] belongs to entries_[i]
  std::vector<Slot> slots_;             // empty, or a power of two of at least kMinSlots
  unsigned shift_ = 32;                 // 32 - log2(slots_.size())
};

template <typename K, typename V, typename Hash, typename KeyEqual>
template <typename Q>
std::size_t OrderedMap<K, V, Hash, KeyEqual>::FindSlot(const Q& key,
                                                       std::uint32_t hash) const noexcept {
  if (slots_.empty()) return npos;
  for (std::size_t i = Home(hash);; i = (i + 1) & Mask()) {
    const Slot& slot = slots_[i];
    if (slot.entry == 0) return npos;
    if (slot.hash == hash && KeyEqual{}(entries_[slot.entry - 1].first, key)) return i;
  }
}

template <typename K, typename V, typename Hash, typename KeyEqual>
std::size_t OrderedMap<K, V, Hash, KeyEqual>::SlotOfEntry(std::size_t index) const noexcept {
  const auto wanted = static_cast<std::uint32_t>(index + 1);
  std::size_t i = Home(hashes_[index]);
  while (slots_[i].entry != wanted) i = (i + 1) & Mask();
  return i;
}

// Backward-shift deletion: the slots after the hole that may live in it move back, so that no
// tombstone is needed and every probe still stops at the first empty slot.
template <typename K, typename V, typename Hash, typename KeyEqual>
void OrderedMap<K, V, Hash, KeyEqual>::RemoveSlot(std::size_t hole) noexcept {
  for (std::size_t i = (hole + 1) & Mask(); slots_[i].entry != 0; i = (i + 1) & Mask()) {
    const std::size_t home = Home(slots_[i].hash);
    // The slot at i may move to the hole when the hole lies on its probe path [home, i].
    if (((i - home) & Mask()) >= ((i - hole) & Mask())) {
      slots_[hole] = slots_[i];
      hole = i;
    }
  }
  slots_[hole] = Slot{0, 0};
}

template <typename K, typename V, typename Hash, typename KeyEqual>
void OrderedMap<K, V, Hash, KeyEqual>::PlaceSlot(Slot slot) noexcept {
  std::size_t i = Home(slot.hash);
  while (slots_[i].entry != 0) i = (i + 1) & Mask();
  slots_[i] = slot;
}

template <typename K, typename V, typename Hash, typename KeyEqual>
void OrderedMap<K, V, Hash, KeyEqual>::Grow(std::size_t slot_count) {
  slots_.assign(slot_count, Slot{0, 0});
  shift_ = 32 - static_cast<unsigned>(std::countr_zero(slot_count));
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    PlaceSlot(Slot{static_cast<std::uint32_t>(i + 1), hashes_[i]});
  }
}

template <typename K, typename V, typename Hash, typename KeyEqual>
std::pair<std::size_t, bool> OrderedMap<K, V, Hash, KeyEqual>::InsertOrAssign(K key, V value) {
  const std::uint32_t hash = HashOf(key);
  if (const std::size_t slot = FindSlot(key, hash); slot != npos) {
    const std::size_t index = slots_[slot].entry - 1;
    entries_[index].second = std::move(value);
    return {index, false};
  }
  if ((entries_.size() + 1) * 2 > slots_.size()) {
    Grow(std::max(kMinSlots, std::bit_ceil((entries_.size() + 1) * 2)));
  }
  entries_.emplace_back(std::move(key), std::move(value));
  hashes_.push_back(hash);
  const std::size_t index = entries_.size() - 1;
  PlaceSlot(Slot{static_cast<std::uint32_t>(index + 1), hash});
  return {index, true};
}

template <typename K, typename V, typename Hash, typename KeyEqual>
template <typename Q>
bool OrderedMap<K, V, Hash, KeyEqual>::Erase(const Q& key) noexcept {
  const std::size_t slot = FindSlot(key, HashOf(key));
  if (slot == npos) return false;
  const std::size_t index = slots_[slot].entry - 1;
  RemoveSlot(slot);
  const std::size_t last = entries_.size() - 1;
  if (index != last) {
    slots_[SlotOfEntry(last)].entry = static_cast<std::uint32_t>(index + 1);
    entries_[index] = std::move(entries_[last]);
    hashes_[index] = hashes_[last];
  }
  entries_.pop_back();
  hashes_.pop_back();
  return true;
}

template <typename K, typename V, typename Hash, typename KeyEqual>
void OrderedMap<K, V, Hash, KeyEqual>::Clear() noexcept {
  entries_.clear();
  hashes_.clear();
  std::fill(slots_.begin(), slots_.end(), Slot{0, 0});
}

template <typename K, typename V, typename Hash, typename KeyEqual>
void OrderedMap<K, V, Hash, KeyEqual>::Reserve(std::size_t count) {
  entries_.reserve(count);
  hashes_.reserve(count);
  if (count * 2 > slots_.size()) Grow(std::max(kMinSlots, std::bit_ceil(count * 2)));
}

}  // namespace quorix
