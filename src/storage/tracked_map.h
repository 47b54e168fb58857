#pragma once

// A map from text keys to records that, while a change is under way, remembers which entries the
// change reached and what they held before. The batch store keeps its content in these maps so
// that an update can write only the entries it changed and undo a failed change in time
// proportional to what it touched, not to everything the store holds.
//
// Reading through a const map costs what std::map costs. Every mutable access notes its key
// first: operator[], a mutable find or at (when the key exists), emplace, emplace_hint, insert,
// erase. A mutable walk from begin(), clear() or assigning the whole map notes every entry at
// once (a copy of the whole map is kept to undo it); such a change stays correct, only slower.
// An iterator from a mutable find must be used for its own entry only. The JSON reader and
// writer treat it as the map it holds (it has std::map's member types).

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bridge::storage {

template <class V>
class TrackedMap {
 public:
  using Map = std::map<std::string, V>;
  using key_type = std::string;
  using mapped_type = V;
  using key_compare = typename Map::key_compare;
  using value_type = typename Map::value_type;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  TrackedMap() = default;
  TrackedMap(std::initializer_list<value_type> init) : map_(init) {}
  // Copies carry the entries only; what is being tracked belongs to the map being changed.
  TrackedMap(const TrackedMap& other) : map_(other.map_) {}
  TrackedMap(TrackedMap&& other) noexcept : map_(std::move(other.map_)) {}
  TrackedMap& operator=(const TrackedMap& other) {
    if (this != &other) {
      touchAll();
      map_ = other.map_;
    }
    return *this;
  }
  TrackedMap& operator=(TrackedMap&& other) {
    if (this != &other) {
      touchAll();
      map_ = std::move(other.map_);
    }
    return *this;
  }

  // Reading.
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  auto rbegin() const { return map_.rbegin(); }
  auto rend() const { return map_.rend(); }
  const_iterator find(const std::string& key) const { return map_.find(key); }
  const V& at(const std::string& key) const { return map_.at(key); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  std::size_t count(const std::string& key) const { return map_.count(key); }
  bool contains(const std::string& key) const { return map_.contains(key); }
  const Map& entries() const { return map_; }

  // Changing.
  iterator begin() {
    touchAll();
    return map_.begin();
  }
  iterator end() { return map_.end(); }
  iterator find(const std::string& key) {
    auto it = map_.find(key);
    if (it != map_.end())
      touch(key);
    return it;
  }
  V& at(const std::string& key) {
    auto it = find(key);
    if (it == map_.end())
      return map_.at(key);  // throws as std::map does
    return it->second;
  }
  V& operator[](const std::string& key) {
    touch(key);
    return map_[key];
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(const std::string& key, Args&&... args) {
    touch(key);
    return map_.emplace(key, std::forward<Args>(args)...);
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const std::string& key, Args&&... args) {
    touch(key);
    return map_.try_emplace(key, std::forward<Args>(args)...);
  }
  // Puts a new entry next to `hint` (as std::map does): a reader filling the map in key order
  // adds each entry without a search.
  template <class... Args>
  iterator emplace_hint(const_iterator hint, const std::string& key, Args&&... args) {
    touch(key);
    return map_.emplace_hint(hint, key, std::forward<Args>(args)...);
  }
  std::pair<iterator, bool> insert(const value_type& entry) {
    touch(entry.first);
    return map_.insert(entry);
  }
  std::size_t erase(const std::string& key) {
    touch(key);
    return map_.erase(key);
  }
  void clear() {
    touchAll();
    map_.clear();
  }

  friend bool operator==(const TrackedMap& a, const TrackedMap& b) { return a.map_ == b.map_; }

  // Tracking. Between startTracking and commit or rollback, every key reached through a
  // mutable access is noted with the entry it held before (none when it was absent).
  void startTracking() {
    tracking_ = true;
    all_.reset();
    undo_.clear();
  }
  // Forgets what was noted and stops tracking.
  void commit() {
    tracking_ = false;
    all_.reset();
    undo_.clear();
  }
  // Puts every noted entry back as it was and stops tracking.
  void rollback() {
    if (all_) {
      map_ = std::move(*all_);
    } else {
      for (auto& [key, before] : undo_) {
        if (before) {
          map_.insert_or_assign(key, std::move(*before));
        } else {
          map_.erase(key);
        }
      }
    }
    commit();
  }
  // True when the whole map was reached (a mutable walk, clear, assignment).
  bool touchedAll() const { return all_.has_value(); }
  // The keys reached, each with its entry before the change, in key order (when not all).
  const std::map<std::string, std::optional<V>>& touched() const { return undo_; }
  // With touchedAll: the map before the change.
  const Map& before() const { return *all_; }

 private:
  void touch(const std::string& key) {
    if (!tracking_ || all_)
      return;
    auto [slot, first] = undo_.try_emplace(key);
    if (first) {
      auto it = map_.find(key);
      if (it != map_.end())
        slot->second = it->second;
    }
  }
  void touchAll() {
    if (!tracking_ || all_)
      return;
    // The undo log holds the previous values of what was touched so far; the map as it was
    // before the change is the current map with those put back.
    Map before = map_;
    for (auto& [key, previous] : undo_) {
      if (previous) {
        before.insert_or_assign(key, std::move(*previous));
      } else {
        before.erase(key);
      }
    }
    undo_.clear();
    all_ = std::move(before);
  }

  Map map_;
  bool tracking_ = false;
  std::map<std::string, std::optional<V>> undo_;
  std::optional<Map> all_;
};

// Adds the entries of `live` that the change under way reached and left different to `changed`,
// and the keys it removed to `removed`: what a journal record of the change holds. Entries
// reached but left as they were are not written.
template <class V>
void collectChanges(const TrackedMap<V>& live, TrackedMap<V>& changed,
                    std::vector<std::string>& removed) {
  if (live.touchedAll()) {
    for (const auto& [key, entry] : live.entries()) {
      auto before = live.before().find(key);
      if (before == live.before().end() || !(before->second == entry))
        changed.emplace(key, entry);
    }
    for (const auto& [key, entry] : live.before()) {
      if (!live.contains(key))
        removed.push_back(key);
    }
    return;
  }
  for (const auto& [key, before] : live.touched()) {
    auto now = live.find(key);
    if (now != live.end()) {
      if (!before || !(*before == now->second))
        changed.emplace(key, now->second);
    } else if (before) {
      removed.push_back(key);
    }
  }
}

}  // namespace bridge::storage
