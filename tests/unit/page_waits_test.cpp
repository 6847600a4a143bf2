// The page's held waits: answered at once on another revision, held until
// the cache changes, the hold ends (on a fake monotonic clock), the client
// goes or the waits close; and, with threads racing the cache's updates,
// never left waiting for a change that has already happened.
#include "signage/player/page_waits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "signage/player/cache.h"
#include "tests/player_fakes.h"
#include "tests/test_util.h"

namespace signage {
namespace {

using namespace std::chrono_literals;

class PageWaitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<CacheFile>> opened =
        CacheFile::Open(tmp_.path() / "cache.json", DiskWriter::Instance());
    ASSERT_TRUE(opened) << opened.error().message();
    cache_ = std::move(*opened);
    waits_.emplace(*cache_, clock_, 25s);
    cache_->OnUpdate([this] { waits_->Changed(); });
  }

  // Makes revision (0: none) the cache's snapshot.
  void store(int64_t revision) {
    Status s = cache_->Update([&](const PlayerCache&) {
      return PlayerCache{revision > 0 ? std::optional(test::makeSnapshot(revision)) : std::nullopt,
                         std::nullopt, clock_.Now()};
    });
    ASSERT_TRUE(s) << s.error().message();
  }

  // A wait's answer: the revision, once given.
  struct Answer {
    std::optional<int64_t> revision;
    int calls = 0;
  };
  void wait(int64_t revision, Answer& into, std::stop_token abandoned = {}) {
    waits_->Wait(revision, std::move(abandoned), [&into](int64_t r) {
      into.revision = r;
      ++into.calls;
    });
  }

  TempDir tmp_;
  FakeClock clock_;
  std::unique_ptr<CacheFile> cache_;
  std::optional<PageWaits> waits_;
};

TEST_F(PageWaitsTest, AnswersAtOnceOnlyWhenTheRevisionDiffers) {
  struct Case {
    int64_t cached, asked;
    bool held;
  };
  const Case kCases[] = {
      {0, 0, true}, {0, 4, false}, {4, 4, true}, {4, 3, false}, {4, 5, false}, {4, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "cached=" << c.cached << " asked=" << c.asked);
    ASSERT_NO_FATAL_FAILURE(store(c.cached));
    Answer a;
    wait(c.asked, a);
    EXPECT_EQ(waits_->Held(), c.held ? 1u : 0u);
    EXPECT_EQ(a.revision, c.held ? std::nullopt : std::optional<int64_t>(c.cached));
    waits_->Changed();  // clears the table for the next case
    EXPECT_EQ(a.calls, 1);
  }
}

TEST_F(PageWaitsTest, HeldUntilTheCacheChangesTheHoldEndsTheClientGoesOrTheClose) {
  ASSERT_NO_FATAL_FAILURE(store(3));
  EXPECT_EQ(waits_->Expire(), 25s);  // nothing held: a whole hold
  Answer first, second;
  wait(3, first);
  clock_.Advance(10s);
  wait(3, second);
  EXPECT_EQ(waits_->Expire(), 15s);
  clock_.Advance(15s - 1ms);
  EXPECT_EQ(waits_->Expire(), 1ms);
  EXPECT_FALSE(first.revision);
  clock_.Advance(1ms);
  EXPECT_EQ(waits_->Expire(), 10s);  // the first's hold ended; the second's is next
  EXPECT_EQ(first.revision, 3);
  EXPECT_FALSE(second.revision);

  // Any update of the cache answers, with the revision it then holds, even
  // one that keeps the revision (the weather, the time of the sync).
  ASSERT_NO_FATAL_FAILURE(store(3));
  EXPECT_EQ(second.revision, 3);
  Answer third;
  wait(3, third);
  ASSERT_NO_FATAL_FAILURE(store(4));
  EXPECT_EQ(third.revision, 4);

  // A client that went is answered, into the void, at the next Expire.
  std::stop_source gone;
  Answer fourth, fifth;
  wait(4, fourth, gone.get_token());
  wait(4, fifth);
  gone.request_stop();
  EXPECT_EQ(waits_->Expire(), 25s);
  EXPECT_EQ(fourth.revision, 4);
  EXPECT_EQ(waits_->Held(), 1u);

  // The close answers what is held and, from then on, every wait at once.
  waits_->Close();
  EXPECT_EQ(fifth.revision, 4);
  Answer after;
  wait(4, after);
  EXPECT_EQ(after.revision, 4);
  EXPECT_EQ(waits_->Held(), 0u);
  for (const Answer* a : {&first, &second, &third, &fourth, &fifth, &after}) {
    EXPECT_EQ(a->calls, 1);
  }
}

// Readers wait with the revision they last learned while the cache moves
// on; each must learn the last one. A change that slipped between a
// reader's comparison and its entry would leave it waiting to the guard.
TEST_F(PageWaitsTest, NoReaderMissesAChangeThatRacesItsWait) {
  constexpr int kReaders = 4;
  constexpr int64_t kLast = 100;
  std::vector<std::thread> readers;
  std::vector<int64_t> learned(kReaders, -1);
  StartLine start(kReaders + 1);
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      start.ArriveAndWait();
      int64_t shown = 0;
      while (shown != kLast) {
        auto answer = std::make_shared<std::promise<int64_t>>();
        std::future<int64_t> got = answer->get_future();
        waits_->Wait(shown, {}, [answer](int64_t r) { answer->set_value(r); });
        if (got.wait_for(30s) != std::future_status::ready) break;
        shown = got.get();
      }
      learned[i] = shown;
    });
  }
  start.ArriveAndWait();
  for (int64_t r = 1; r <= kLast; ++r) store(r);
  for (std::thread& t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) EXPECT_EQ(learned[i], kLast) << "reader " << i;
}

}  // namespace
}  // namespace signage
