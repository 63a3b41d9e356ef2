// The worker's flow pool against a reference model: random inserts, lookups, touches and
// removals with deliberately colliding hashes (probe chains that wrap around the slot array and
// backward-shift deletion), and the idle lists' oldest-first order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>

#include "engine/flow_pool.h"

using kiv::engine::Flow;
using kiv::engine::FlowPool;
using kiv::engine::IdleList;
using kiv::engine::TupleKey;

namespace {

TupleKey keyOf(uint32_t n) {
  TupleKey k;
  std::memset(&k, 0, sizeof(k));
  std::memcpy(k.a + 12, &n, 4);
  k.portA = uint16_t(n);
  k.l4 = 6;
  k.ipVersion = 4;
  return k;
}

TEST(EngineFlowPool, MatchesAReferenceModel) {
  for (uint32_t hashRange : {1u, 5u, 1000003u}) {  // all collide, a few chains, spread
    SCOPED_TRACE(hashRange);
    FlowPool table;
    ASSERT_TRUE(table.init(64));
    std::map<uint32_t, Flow*> model;                 // key number -> record
    std::map<IdleList, std::deque<uint32_t>> order;  // per list, oldest first
    std::mt19937 rng(hashRange);
    auto hashOf = [&](uint32_t n) { return uint32_t((n * 2654435761u) % hashRange) | 0x80000000u; };
    auto lists = {kiv::engine::kListTcp, kiv::engine::kListOther, kiv::engine::kListClosed};
    auto forget = [&](uint32_t n) {
      for (auto& [l, q] : order) q.erase(std::remove(q.begin(), q.end(), n), q.end());
    };
    for (int step = 0; step < 20000; ++step) {
      uint32_t n = rng() % 200;
      IdleList list = IdleList(rng() % 3);
      Flow* found = table.find(keyOf(n), hashOf(n));
      auto it = model.find(n);
      ASSERT_EQ(found != nullptr, it != model.end()) << "step " << step << " key " << n;
      if (found) {
        ASSERT_EQ(found, it->second);
      }
      switch (rng() % 3) {
        case 0:  // insert when absent
          if (!found) {
            Flow* f = table.insert(keyOf(n), hashOf(n), list);
            if (model.size() == 64) {
              ASSERT_EQ(f, nullptr) << "pool is full";
            } else {
              ASSERT_NE(f, nullptr);
              model[n] = f;
              order[list].push_back(n);
            }
          }
          break;
        case 1:  // touch
          if (found) {
            table.touch(found, list);
            forget(n);
            order[list].push_back(n);
          }
          break;
        case 2:  // remove
          if (found) {
            table.remove(found);
            model.erase(n);
            forget(n);
          }
          break;
      }
      ASSERT_EQ(table.used(), model.size());
      for (IdleList l : lists) {
        Flow* oldest = table.oldest(l);
        ASSERT_EQ(table.listSize(l), order[l].size());
        if (order[l].empty()) {
          ASSERT_EQ(oldest, nullptr);
        } else {
          ASSERT_NE(oldest, nullptr);
          ASSERT_EQ(oldest, model[order[l].front()]);
        }
      }
    }
    // Everything still indexed is still found, and nothing else is.
    for (uint32_t n = 0; n < 200; ++n)
      EXPECT_EQ(table.find(keyOf(n), hashOf(n)) != nullptr, model.count(n) == 1) << n;
  }
}

}  // namespace
