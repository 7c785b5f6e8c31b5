#pragma once
// A thread's last lookup in a table of handles kept under a lock: the calls that name one handle
// row after row (a data set's reads, a utility member's) find what it names without the lock or
// the table. Each thread keeps the last handle it found in each kind of table, with the table's
// removals then; a removal from the table voids every thread's lookup in it. Used by the data
// library's data sets and descriptors and by the utility members of a step.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace rt {

// The last lookups in one table of Key to T* (what T* points at is the table's, freed only after
// a removal). Safe from any thread.
template <typename Key, typename T>
class LastFound {
 public:
  LastFound() : id_(gNextTable.fetch_add(1, std::memory_order_relaxed)) {}
  LastFound(const LastFound&) = delete;
  LastFound& operator=(const LastFound&) = delete;

  // What `key` names: the calling thread's last lookup in this table when it was of `key` and
  // nothing was removed since; else lookup(key) (null when the table has no such key) under
  // `mutex`, the lock that guards the table, kept for the next call when found.
  template <typename Lookup>
  T* find(const Key& key, std::mutex& mutex, const Lookup& lookup) const {
    Last& last = tLast;
    if (last.table == id_ && last.key == key &&
        last.nRemoved == nRemoved_.load(std::memory_order_acquire)) {
      return last.pFound;
    }
    const std::lock_guard lock(mutex);
    T* pFound = lookup(key);
    if (pFound == nullptr) return nullptr;
    last = Last{id_, nRemoved_.load(std::memory_order_relaxed), key, pFound};
    return pFound;
  }

  // Voids every thread's lookup in the table: called under the table's lock when an entry is
  // removed, before what it names is freed.
  void removed() { nRemoved_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  // A thread's last lookup: its table, the table's removals then, the key and what it names.
  struct Last {
    uint64_t table = 0;
    uint64_t nRemoved = 0;
    Key key{};
    T* pFound = nullptr;
  };
  static inline thread_local Last tLast{};
  // Tables are numbered across the process, so that a table made where another was freed never
  // takes that one's lookups.
  static inline std::atomic<uint64_t> gNextTable{1};

  const uint64_t id_;
  std::atomic<uint64_t> nRemoved_{0};
};

}  // namespace rt
