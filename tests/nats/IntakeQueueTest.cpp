// The NATS source's intake queue on its own, over libnats' messages made
// here: what the apply function is handed, and how, when several delivery
// threads arrive at once.
#include <windows.h>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "refdaemon/nats/IntakeQueue.h"

namespace {

using ovlen::refdaemon::nats::IntakeQueue;

natsMsg* Message(const std::string& subject, const std::string& payload) {
  natsMsg* message = nullptr;
  EXPECT_EQ(NATS_OK, natsMsg_Create(&message, subject.c_str(), nullptr, payload.data(),
                                    static_cast<int>(payload.size())));
  return message;
}

// libnats' globals (its message pool among them) for every test; opened
// once, as the daemon does, and kept to the end of the process.
class IntakeQueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(NATS_OK, nats_Open(-1)); }
};

struct Seen {
  std::string subject;
  double value;
  uint64_t micros;
  bool good;
};

// An arrival made while a batch is applied waits for it; those that came
// meanwhile are applied in order, `batch` at a time, by the thread that was
// applying; the payloads are parsed, the daemon's clock filling a missing
// time, and every message is freed (the sanitizer builds check that).
TEST_F(IntakeQueueTest, ArrivalsDuringABatchAreAppliedInOrderInBatches) {
  std::vector<std::vector<Seen>> calls;
  std::thread other;
  IntakeQueue* queue = nullptr;
  IntakeQueue intake(3, 16, [&](const IntakeQueue::Arrival* arrivals, size_t count) {
    calls.emplace_back();
    for (size_t i = 0; i < count; ++i) {
      calls.back().push_back(Seen{natsMsg_GetSubject(arrivals[i].message), arrivals[i].value.value,
                                  arrivals[i].value.micros, arrivals[i].good});
    }
    if (calls.size() == 1) {
      // Another delivery thread, while this one applies: it only queues.
      other = std::thread([&] {
        queue->Arrive(Message("b", "2"));
        queue->Arrive(Message("c", "not a number"));
        queue->Arrive(Message("d", R"({"value": 4, "time": 7})"));
        queue->Arrive(Message("e", "5"));
      });
      other.join();
      EXPECT_EQ(1u, calls.size());
    }
  });
  queue = &intake;
  intake.Arrive(Message("a", "1"));
  ASSERT_EQ(3u, calls.size());
  ASSERT_EQ(1u, calls[0].size());
  EXPECT_EQ(3u, calls[1].size());
  EXPECT_EQ(1u, calls[2].size());
  std::vector<Seen> all;
  for (const auto& call : calls) all.insert(all.end(), call.begin(), call.end());
  const struct {
    const char* subject;
    bool good;
    double value;
  } expected[] = {{"a", true, 1}, {"b", true, 2}, {"c", false, 0}, {"d", true, 4}, {"e", true, 5}};
  ASSERT_EQ(std::size(expected), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].subject);
    EXPECT_EQ(expected[i].subject, all[i].subject);
    EXPECT_EQ(expected[i].good, all[i].good);
    if (expected[i].good) {
      EXPECT_EQ(expected[i].value, all[i].value);
    }
  }
  EXPECT_EQ(7u, all[3].micros);
  EXPECT_NE(0u, all[0].micros);  // the daemon's clock
}

// Four delivery threads at once against a queue of 16 that applies up to 64
// at a time: the apply function runs on one thread at a time, is never
// handed more than the queue holds (a full queue makes arrivals wait), and
// sees each message once, each thread's in the order it sent them.
TEST_F(IntakeQueueTest, ConcurrentArrivalsWaitForRoomAndKeepEachThreadsOrder) {
  constexpr int kThreads = 4, kEach = 5000;
  constexpr size_t kMaxQueued = 16;
  std::atomic<int> applying{0};
  std::atomic<bool> overlapped{false};
  size_t largest = 0;
  std::vector<int> next(kThreads, 0);
  bool inOrder = true;
  IntakeQueue intake(64, kMaxQueued, [&](const IntakeQueue::Arrival* arrivals, size_t count) {
    if (applying.fetch_add(1) != 0) overlapped = true;
    largest = std::max(largest, count);
    for (size_t i = 0; i < count; ++i) {
      const int thread = natsMsg_GetSubject(arrivals[i].message)[0] - '0';
      inOrder &= arrivals[i].good && static_cast<int>(arrivals[i].value.value) == next[thread];
      ++next[thread];
    }
    applying.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&intake, t] {
      for (int i = 0; i < kEach; ++i) intake.Arrive(Message(std::to_string(t), std::to_string(i)));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  EXPECT_LE(largest, kMaxQueued);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(std::vector<int>(kThreads, kEach), next);
}

}  // namespace
