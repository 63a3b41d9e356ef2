#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/queue.h"

namespace {

TEST(Queue, PopBlocksUntilPushAndKeepsOrder) {
  Queue<int> q;
  std::vector<int> got;
  std::thread consumer([&] {
    for (int i = 0; i < 3; ++i) got.push_back(q.pop());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(q.push(1));
  EXPECT_TRUE(q.push(2));
  EXPECT_TRUE(q.push(3));
  consumer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.size(), 0u);
}

TEST(Queue, TryPopAndClear) {
  Queue<int> q;
  int v = -1;
  EXPECT_FALSE(q.tryPop(v));
  q.push(7);
  q.push(8);
  EXPECT_TRUE(q.tryPop(v));
  EXPECT_EQ(v, 7);
  q.clear();
  EXPECT_EQ(q.size(), 0u);
  EXPECT_FALSE(q.tryPop(v));

  // A consumer blocked in pop keeps waiting through a clear, then gets the next value.
  std::atomic<int> popped{-1};
  std::thread consumer([&] { popped = q.pop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(popped.load(), -1);
  q.push(9);
  consumer.join();
  EXPECT_EQ(popped.load(), 9);
}

// Counts the values alive, moved-from ones included: what the queue's storage holds.
struct Counted {
  static inline int alive = 0;
  int v = 0;
  Counted(int x = 0) : v(x) { ++alive; }
  Counted(const Counted& o) : v(o.v) { ++alive; }
  Counted(Counted&& o) noexcept : v(o.v) { ++alive; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) = default;
  ~Counted() { --alive; }
};

TEST(Queue, TakingOneAtATimeFromAQueueThatNeverEmptiesKeepsItsStorageBounded) {
  {
    Queue<Counted> q;
    Counted out;
    for (int i = 0; i < 3; ++i) q.push(Counted(i));
    for (int i = 3; i < 200000; ++i) {
      ASSERT_TRUE(q.push(Counted(i)));
      ASSERT_TRUE(q.tryPop(out));
      ASSERT_EQ(out.v, i - 3);  // order kept across the compactions
    }
    EXPECT_EQ(q.size(), 3u);
    EXPECT_LT(Counted::alive, 5000);
  }
  EXPECT_EQ(Counted::alive, 0);
}

struct Throwing {
  Throwing() = default;
  Throwing(const Throwing& other) : fail(other.fail) {
    if (fail) throw std::bad_alloc();
  }
  Throwing& operator=(const Throwing&) = default;
  bool fail = false;
};

TEST(Queue, FailedPushLeavesQueueUnchanged) {
  Queue<Throwing> q;
  Throwing ok;
  EXPECT_TRUE(q.push(ok));
  Throwing bad;
  bad.fail = true;
  EXPECT_FALSE(q.push(bad));
  EXPECT_EQ(q.size(), 1u);
}

TEST(Queue, BatchesKeepOrderAndReturnToTheFront) {
  Queue<int> q;
  std::vector<int> batch;
  EXPECT_FALSE(q.tryPopAll(batch));
  EXPECT_TRUE(batch.empty());
  for (int i = 1; i <= 4; ++i) q.push(i);
  ASSERT_TRUE(q.tryPopAll(batch));
  EXPECT_EQ(batch, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(q.size(), 0u);

  // A consumer that stops after the first value puts the rest back ahead of newer values.
  q.push(5);
  EXPECT_TRUE(q.pushFront(batch, 1));
  EXPECT_TRUE(batch.empty());
  ASSERT_TRUE(q.tryPopAll(batch));
  EXPECT_EQ(batch, (std::vector<int>{2, 3, 4, 5}));

  // Single pops and batches mix: a batch takes what single pops left.
  q.push(7);
  q.push(8);
  int v = 0;
  ASSERT_TRUE(q.tryPop(v));
  EXPECT_EQ(v, 7);
  batch.clear();
  ASSERT_TRUE(q.tryPopAll(batch));
  EXPECT_EQ(batch, (std::vector<int>{8}));

  // pushAll appends a batch in order behind what is queued, into an empty queue too.
  std::vector<int> more = {9, 10};
  EXPECT_TRUE(q.pushAll(more));
  EXPECT_TRUE(more.empty());
  more = {11};
  EXPECT_TRUE(q.pushAll(more));
  batch.clear();
  ASSERT_TRUE(q.tryPopAll(batch));
  EXPECT_EQ(batch, (std::vector<int>{9, 10, 11}));

  // popAll blocks until a value comes; values already in hand stay ahead of it.
  batch = {0};
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.push(6);
  });
  q.popAll(batch);
  producer.join();
  EXPECT_EQ(batch, (std::vector<int>{0, 6}));
}

constexpr int kProducers = 4, kEach = 5000;

// kProducers threads, each pushing (its number, 0..kEach-1).
std::vector<std::thread> startProducers(Queue<std::pair<int, int>>& q) {
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) q.push({p, i});
    });
  return producers;
}

TEST(Queue, ManyProducersOneBatchingConsumer) {
  Queue<std::pair<int, int>> q;
  std::vector<std::thread> producers = startProducers(q);
  std::vector<int> next(kProducers, 0);
  std::vector<std::pair<int, int>> batch;
  for (int n = 0; n < kProducers * kEach;) {
    q.popAll(batch);
    for (const auto& v : batch) ASSERT_EQ(v.second, next[v.first]++);
    n += static_cast<int>(batch.size());
    batch.clear();
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(q.size(), 0u);
}

TEST(Queue, ManyProducersOneConsumer) {
  Queue<std::pair<int, int>> q;
  std::vector<std::thread> producers = startProducers(q);
  std::vector<int> next(kProducers, 0);
  for (int n = 0; n < kProducers * kEach; ++n) {
    auto v = q.pop();
    ASSERT_EQ(v.second, next[v.first]++);
  }
  for (auto& t : producers) t.join();
}

}  // namespace
