// RecordMap: how the App holds its threads, conversations and spaces. A map from id to record
// that knows which records may differ from the store: edit access (edit, put) marks the record
// unsaved on the spot, so a change cannot be left out of the next write, and erase marks its
// stored copy for deletion ("undeleted") until a deletion succeeds. The save helpers of
// persistence.h clear the marks when a write or deletion succeeds; poll writes and deletes what
// is still marked. Part of the App, used under the App lock only; the marks are never stored.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/ids.h"

namespace zelk::app {

template <class Record>
class RecordMap {
 public:
  using Map = std::unordered_map<Id16, Record>;
  using const_iterator = typename Map::const_iterator;

  // Read access; marks nothing. Iteration order is unspecified: nothing may rely on it.
  [[nodiscard]] const Record* find(const Id16& id) const {
    auto found = records_.find(id);
    return found == records_.end() ? nullptr : &found->second;
  }
  [[nodiscard]] bool contains(const Id16& id) const { return records_.contains(id); }
  [[nodiscard]] std::size_t size() const { return records_.size(); }
  [[nodiscard]] bool empty() const { return records_.empty(); }
  [[nodiscard]] const_iterator begin() const { return records_.begin(); }
  [[nodiscard]] const_iterator end() const { return records_.end(); }
  [[nodiscard]] const Map& all() const { return records_; }

  // Edit access: marks the record unsaved and returns it; null, marking nothing, when there is
  // none. The pointer stays valid until the record is erased, but a change made through it
  // after the record's next write is not marked again: take edit access anew after writing.
  [[nodiscard]] Record* edit(const Id16& id) {
    auto found = records_.find(id);
    if (found == records_.end()) return nullptr;
    unsaved_.insert(id);
    return &found->second;
  }

  // Puts `record` under `id`, replacing one there, and marks it unsaved. A deletion still owed
  // for the id is dropped: the new record is what the store must hold.
  Record& put(const Id16& id, Record record) {
    unsaved_.insert(id);
    undeleted_.erase(id);
    return records_.insert_or_assign(id, std::move(record)).first->second;
  }

  // Removes the record. Its stored copy is owed a deletion (marked undeleted) whether or not
  // the record was ever written; deleting a record the store does not hold succeeds.
  void erase(const Id16& id) {
    records_.erase(id);
    unsaved_.erase(id);
    undeleted_.insert(id);
  }

  // Records and marks alike, as on a wipe of the whole store.
  void clear() {
    records_.clear();
    unsaved_.clear();
    undeleted_.clear();
  }

  // What the store does not match yet: records to write, and erased records to delete.
  [[nodiscard]] const std::unordered_set<Id16>& unsaved() const { return unsaved_; }
  [[nodiscard]] const std::unordered_set<Id16>& undeleted() const { return undeleted_; }

  // For load_app_state only: a record just read from the store, which it matches.
  void adopt_stored(const Id16& id, Record record) {
    records_.insert_or_assign(id, std::move(record));
  }
  // For the save helpers of persistence.h only: the id's record was written (or there is none
  // to write), its write failed, or its stored copy was deleted.
  void mark_saved(const Id16& id) { unsaved_.erase(id); }
  void mark_unsaved(const Id16& id) { unsaved_.insert(id); }
  void mark_deleted(const Id16& id) { undeleted_.erase(id); }

 private:
  Map records_;
  std::unordered_set<Id16> unsaved_;
  std::unordered_set<Id16> undeleted_;
};

}  // namespace zelk::app
