/*
 * Keeps flow records in one mapped array and names each by its index, which the hash slots, idle
 * lists and free list share. insert takes a record, fills a slot and links it at a list's tail;
 * remove undoes all three. init has to succeed before either, and find needs the same hash the key
 * was inserted with.
 */
#include "engine/flow_pool.h"

#include <sys/mman.h>

#include <new>

namespace kiv::engine {

uint32_t hashKey(const TupleKey& k) {
  uint64_t w[5];
  // All 40 bytes are hashed, pad included, so equal tuples hash alike only when their pad bytes
  // match too.
  std::memcpy(w, &k, sizeof(w));
  // Independent products (they pipeline), then a full avalanche for linear probing.
  uint64_t h = w[0] * 0x9E3779B97F4A7C15ull + w[1] * 0xC2B2AE3D27D4EB4Full +
               w[2] * 0x165667B19E3779F9ull + w[3] * 0xD6E8FEB86659FD93ull +
               w[4] * 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  return static_cast<uint32_t>(h);
}

FlowPool::~FlowPool() { release(); }

void FlowPool::release() {
  if (flows_ != nullptr) munmap(flows_, size_t(capacity_) * sizeof(Flow));
  flows_ = nullptr;
  capacity_ = built_ = used_ = 0;
}

bool FlowPool::init(uint32_t capacity) {
  release();
  // Capacity 100 ends at 256 slots; the spare empty ones are what ends the probing in find and
  // insert.
  uint32_t slots = 16;
  while (slots < capacity * 2u && slots < (1u << 30)) slots <<= 1;
  // Untouched pages of the reservation cost no memory: a worker sized for many flows that sees
  // few holds only what it uses.
  if (capacity > 0) {
    void* p = mmap(nullptr, size_t(capacity) * sizeof(Flow), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    flows_ = static_cast<Flow*>(p);
    capacity_ = capacity;
  }
  slots_.reset(new (std::nothrow) uint64_t[slots]());
  if (!slots_) {
    release();
    return false;
  }
  mask_ = slots - 1;
  freeHead_ = kNoFlow;
  for (uint32_t l = 0; l < kListCount; ++l) {
    heads_[l] = tails_[l] = kNoFlow;
    sizes_[l] = 0;
  }
  return true;
}

size_t FlowPool::memoryBytes() const {
  return size_t(capacity_) * sizeof(Flow) + (size_t(mask_) + 1) * sizeof(uint64_t);
}

Flow* FlowPool::find(const TupleKey& key, uint32_t hash) {
  if (!slots_) return nullptr;
  for (uint32_t i = hash & mask_;; i = (i + 1) & mask_) {
    uint64_t s = slots_[i];
    if (s == 0) return nullptr;
    // The hash held in the slot rules out other flows without reading their records.
    if (uint32_t(s >> 32) == hash) {
      Flow* f = &flows_[uint32_t(s) - 1];
      if (f->key == key) return f;
    }
  }
}

Flow* FlowPool::insert(const TupleKey& key, uint32_t hash, IdleList list) {
  if (freeHead_ == kNoFlow) {
    if (built_ == capacity_) return nullptr;
    // A new record's next is kNoFlow, so popping it below leaves the free list empty again. A
    // recycled record is not rebuilt: apart from the fields set below and its zeroed handle id, it
    // keeps its former flow's values.
    new (&flows_[built_]) Flow();
    freeHead_ = built_++;
  }
  uint32_t index = freeHead_;
  Flow* f = &flows_[index];
  freeHead_ = f->next;
  f->key = key;
  f->hash = hash;
  f->prev = f->next = kNoFlow;
  f->list = kListNone;
  // Duplicates are not checked for: the key must not be indexed already.
  uint32_t i = hash & mask_;
  while (slots_[i] != 0) i = (i + 1) & mask_;
  slots_[i] = (uint64_t(hash) << 32) | (index + 1);
  linkTail(f, list);
  ++used_;
  return f;
}

void FlowPool::remove(Flow* f) {
  uint32_t index = indexOf(f);
  uint32_t i = f->hash & mask_;
  while (uint32_t(slots_[i]) != index + 1) i = (i + 1) & mask_;
  // Backward-shift deletion keeps every probe chain unbroken without tombstones.
  for (uint32_t j = (i + 1) & mask_; slots_[j] != 0; j = (j + 1) & mask_) {
    uint32_t home = uint32_t(slots_[j] >> 32) & mask_;
    // The entry at j may fill hole i only if its home lies outside the cyclic range (i, j]. With i
    // = 5 and j = 7, home 5 moves but home 6 stays, since its probe never passes slot 5. The
    // second form applies once j has wrapped.
    bool movable = (j > i) ? (home <= i || home > j) : (home <= i && home > j);
    if (movable) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = 0;
  // Has to precede the free-list push, which overwrites the next link that unlink reads.
  unlink(f);
  f->handle.id = 0;
  f->next = freeHead_;
  freeHead_ = index;
  --used_;
}

void FlowPool::touch(Flow* f, IdleList list) {
  if (f->list == list && tails_[list] == indexOf(f)) return;
  unlink(f);
  linkTail(f, list);
}

void FlowPool::unlink(Flow* f) {
  if (f->list == kListNone) return;
  IdleList l = static_cast<IdleList>(f->list);
  if (f->prev != kNoFlow) flows_[f->prev].next = f->next;
  else heads_[l] = f->next;
  if (f->next != kNoFlow) flows_[f->next].prev = f->prev;
  else tails_[l] = f->prev;
  f->prev = f->next = kNoFlow;
  f->list = kListNone;
  --sizes_[l];
}

void FlowPool::linkTail(Flow* f, IdleList list) {
  uint32_t index = indexOf(f);
  f->list = list;
  f->next = kNoFlow;
  f->prev = tails_[list];
  if (tails_[list] != kNoFlow) flows_[tails_[list]].next = index;
  else heads_[list] = index;
  tails_[list] = index;
  ++sizes_[list];
}

}  // namespace kiv::engine
