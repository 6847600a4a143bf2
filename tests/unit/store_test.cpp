/*
 * Opens the store on real temporary folders and checks that what it holds in memory, what
 * state.json holds and what a later open reads stay in agreement. Changes go through Update,
 * directly or by renameBuilding, and are then observed through View and through the raw text of
 * the file. A pointer from View taken before a change serves as the baseline: after a refused
 * change the same object must still be current. Failures are provoked by odd file contents, by
 * callbacks that return an error and by a FailingWriter handed in when the store is opened.
 */
#include "signage/store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "signage/json/json_reader.h"
#include "signage/model/model_json.h"
#include "tests/test_util.h"

namespace signage {
namespace {
namespace fs = std::filesystem;

// A file that cannot be read yields an empty string, so here a missing file looks the same as an
// empty one.
std::string slurp(const fs::path& p) {
  Result<std::string> s = readFile(p);
  return s ? *s : std::string();
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before a test opens it. Binary mode keeps line ends as given on Windows.
void writeText(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

TEST(StoreTest, FirstStartWritesTheSeedState) {
  TempDir tmp;
  // A fixed clock lets the seed's publication time be compared exactly further down.
  FakeClock clock(*ParseTime("2025-03-14T09:05:07.1234567Z"));
  const fs::path data = tmp.path() / "nested" / "data";
  Result<std::unique_ptr<Store>> store = OpenStore(data, {.clock = &clock});
  ASSERT_TRUE(store.has_value()) << store.error().message();

  const std::string text = slurp(data / "state.json");
  // Searching backwards from position 0 can only match at the start, so a result of 0 means that
  // the text begins with this prefix. The prefix also pins the member order and the two-space
  // indent.
  EXPECT_EQ(text.rfind("{\n  \"schema\": 1,\n  \"buildings\": [\n    {\n      \"id\": ", 0), 0u)
      << text.substr(0, 80);
  // The file ends with the closing brace itself, without a final line feed.
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find("\"admin\""), std::string::npos);
  // Pins that an empty array is written as [] on one line and that the seeded building closes the
  // buildings array.
  EXPECT_NE(text.find("\"history\": []\n    }\n  ],"), std::string::npos);
  const std::string_view kEnd = "\n  ],\n  \"devices\": []\n}";
  EXPECT_EQ(text.substr(text.size() - kEnd.size()), kEnd);

  std::shared_ptr<const State> s = (*store)->View();
  EXPECT_EQ(s->schema, 1);
  EXPECT_FALSE(s->admin.has_value());
  // An absent device list and an empty one are different states; the seed must have the empty one,
  // which is written as [] and not null.
  ASSERT_TRUE(s->devices.has_value());
  EXPECT_TRUE(s->devices->empty());
  ASSERT_EQ(s->buildings->size(), 1u);
  const Building& b = s->buildings->front();
  EXPECT_EQ(b.id.size(), 16u);
  EXPECT_EQ(b.draft_version, 1);
  EXPECT_EQ(b.published.revision, 1);
  EXPECT_EQ(b.published.published_at, clock.Now());
  // The seed is already published: revision 1 carries the same directory as the draft, and the
  // history is still empty.
  EXPECT_EQ(b.published.directory, b.draft);
  EXPECT_TRUE(b.history.has_value() && b.history->empty());
  EXPECT_EQ(b.draft.timezone, "America/Chicago");
  EXPECT_EQ(b.draft.background, "#4f7345");
  EXPECT_EQ(b.draft.foreground, "#d4ecc8");
  EXPECT_TRUE(b.draft.weather_enabled);
  ASSERT_EQ(b.draft.tenants->size(), 36u);
  // Ids are padded to two digits: i = 8 gives tenant-09 and i = 9 gives tenant-10.
  for (int i = 0; i < 36; ++i) {
    const std::string want = (i < 9 ? "tenant-0" : "tenant-") + std::to_string(i + 1);
    EXPECT_EQ((*b.draft.tenants)[i].id, want);
  }

  // A second open reads what the first wrote.
  Result<std::unique_ptr<Store>> again = OpenStore(data, {.clock = &clock});
  ASSERT_TRUE(again.has_value());
  // Compares the states by value, the building id included, so a second open that seeded afresh
  // with another id would fail here.
  EXPECT_EQ(*(*again)->View(), *s);
}

// A state file that the store cannot use must make the open fail with its content untouched.
// Writing the seed over it would destroy data that could still be repaired by hand.
TEST(StoreTest, UnreadableStateFilesAreRefusedAndPreserved) {
  struct Case {
    std::string name;
    std::string content;
    std::string want_prefix;
  };
  // The first two cases are well-formed JSON and are refused for their schema number, where a
  // missing number counts as 0. The others fail while being read, among them a string where
  // draftVersion needs a number and a second value after the first.
  const Case kCases[] = {
      {"schema 2", R"({"schema": 2, "buildings": [], "devices": []})", "unsupported state schema 2"},
      {"no schema", R"({"buildings": []})", "unsupported state schema 0"},
      {"empty", "", "read state (preserved on disk): "},
      {"malformed", "{\"schema\": 1,", "read state (preserved on disk): "},
      {"wrong kind", R"({"schema": 1, "buildings": [{"draftVersion": "2"}]})",
       "read state (preserved on disk): "},
      {"trailing value", R"({"schema": 1} {})", "read state (preserved on disk): "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    writeText(tmp.path() / "state.json", c.content);
    Result<std::unique_ptr<Store>> store = OpenStore(tmp.path());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message().rfind(c.want_prefix, 0), 0u) << store.error().message();
    // A prefix that ends in a space announces a cause, so the message has to be longer than the
    // prefix alone.
    if (c.want_prefix.back() == ' ') {
      EXPECT_GT(store.error().message().size(), c.want_prefix.size());
    }
    EXPECT_EQ(slurp(tmp.path() / "state.json"), c.content);
  }

  TempDir tmp;
  // A directory under the file's name is present but unreadable. It must be reported as a read
  // failure and not be taken for a first start.
  fs::create_directory(tmp.path() / "state.json");
  Result<std::unique_ptr<Store>> store = OpenStore(tmp.path());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message().rfind("read state (preserved on disk): ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "state.json"));

  // A regular file in the middle of the path keeps the data folder from being created.
  writeText(tmp.path() / "file", "x");
  EXPECT_FALSE(OpenStore(tmp.path() / "file" / "data").has_value());  // POSIX text: store_posix_test
}

// The file spells Schema with a capital and still opens, which shows that the member's name is
// matched without regard to case; an unmatched one would count as schema 0 and be refused.
TEST(StoreTest, UnknownMembersOpenAndVanishAtTheNextChange) {
  TempDir tmp;
  writeText(tmp.path() / "state.json",
            R"({"Schema": 1, "comment": {"a": [1, 2]}, "buildings": [{"id": "b1", "extra": true}],)"
            R"( "devices": null})");
  Result<std::unique_ptr<Store>> store = OpenStore(tmp.path());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // A null list is read as no value and must be written back as null, not turned into an empty
  // array.
  EXPECT_FALSE((*store)->View()->devices.has_value());
  // The rename writes the file anew from the parsed state, which has no place for the unknown
  // members, so they disappear at both the top level and inside the building.
  ASSERT_TRUE(renameBuilding(**store, "Tower"));
  const std::string text = slurp(tmp.path() / "state.json");
  EXPECT_EQ(text.find("comment"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("\"devices\": null"), std::string::npos);
}

TEST(StoreTest, FailedChangeLeavesMemoryAndFileAlone) {
  TempDir tmp;
  auto store = std::move(*OpenStore(tmp.path()));
  const std::shared_ptr<const State> before = store->View();
  const std::string file_before = slurp(store->path());

  // The callback edits the state before it returns its error, so this passes only if the edits are
  // made apart from the current state and dropped on failure.
  Status s = store->Update([](State& st) {
    (*st.buildings)[0].name = "changed";
    st.devices->push_back(StoredDevice{});
    return Status(Error::Conflict("Building not found."));
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Building not found.");
  // This compares pointers, not contents: the very same state object must still be the current
  // one.
  EXPECT_EQ(store->View(), before);
  EXPECT_EQ(slurp(store->path()), file_before);

  // A View held across a successful change keeps showing what it showed.
  ASSERT_TRUE(renameBuilding(*store, "Tower"));
  // The old view stays whole because a successful change puts a new state object in place instead
  // of editing the one that readers hold.
  EXPECT_EQ((*before->buildings)[0].name, "Harbor Point Commons");
  EXPECT_EQ((*store->View()->buildings)[0].name, "Tower");
}

TEST(StoreTest, FailedSaveLeavesMemoryAndFileAlone) {
  TempDir tmp;
  // Declared before the store, which is given its address, so that it is destroyed after the
  // store.
  FailingWriter writer;
  auto store = std::move(*OpenStore(tmp.path(), {.writer = &writer}));
  const std::shared_ptr<const State> before = store->View();
  const std::string file_before = slurp(store->path());
  // Switched on only after the open, because the open itself has to save the seed.
  writer.fail = true;
  Status s = renameBuilding(*store, "Tower");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("no space left on device"), std::string::npos);
  EXPECT_EQ(store->View(), before);
  EXPECT_EQ(slurp(store->path()), file_before);

  // A failed seed save refuses to open and leaves no state file.
  TempDir other;
  // The writer is still failing, so the very first save of this second store is refused.
  Result<std::unique_ptr<Store>> seeded = OpenStore(other.path(), {.writer = &writer});
  ASSERT_FALSE(seeded.has_value());
  // A seed that cannot be saved is reported under the same prefix as a file that cannot be read,
  // followed by the step, the path and the system's text.
  EXPECT_EQ(seeded.error().message(),
            "read state (preserved on disk): write " + (other.path() / "state.json").string() +
                ": no space left on device");
  EXPECT_FALSE(fs::exists(other.path() / "state.json"));
}

// The change hook hears of every change that became current, and of nothing
// else; it runs with the store unlocked, so it may read the new state.
TEST(StoreTest, ChangeHookRunsAfterEachChangeThatTookEffect) {
  TempDir tmp;
  FailingWriter writer;
  auto store = std::move(*OpenStore(tmp.path(), {.writer = &writer}));
  std::vector<std::string> seen;
  // Records the name that is current when the hook runs, so a hook called before the new state is
  // in place would record the old name.
  store->OnChange([&] { seen.push_back((*store->View()->buildings)[0].name); });

  ASSERT_TRUE(renameBuilding(*store, "Tower"));
  // Of the four attempts, this one is refused by its callback and the next by the writer; neither
  // may add an entry to the list.
  EXPECT_FALSE(store->Update([](State&) { return Status(Error::Conflict("no")); }));
  writer.fail = true;
  EXPECT_FALSE(renameBuilding(*store, "Never"));
  writer.fail = false;
  ASSERT_TRUE(renameBuilding(*store, "Annex"));
  EXPECT_EQ(seen, (std::vector<std::string>{"Tower", "Annex"}));
}

// A state file may hold a lone surrogate escape (a hand edit, a file written
// by another tool): it still opens, the escape read as U+FFFD.
TEST(StoreTest, AStateFileWithALoneSurrogateEscapeOpens) {
  TempDir tmp;
  { ASSERT_TRUE(OpenStore(tmp.path()).has_value()); }
  const fs::path file = tmp.path() / "state.json";
  std::string text = slurp(file);
  const std::string name = R"("name": "Harbor Point Commons")";
  const std::size_t at = text.find(name);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, name.size(), R"("name": "Harbor \udc00 Point \ud83d\ude00")");
  writeText(file, text);
  Result<std::unique_ptr<Store>> store = OpenStore(tmp.path());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ((*(*store)->View()->buildings)[0].name, "Harbor \uFFFD Point \U0001F600");
}

// A failure at each step of the write in turn. Up to the rename the change is
// refused and leaves no trace; once the rename has happened the file holds
// the change, so memory takes it, the caller is told it is done and the
// failed flush is logged. Either way memory, file and a restart agree, and
// the next change builds on what the file holds.
TEST(StoreTest, AFailureAtEachWriteStepLeavesMemoryFileAndRestartAgreeing) {
  for (const WriteStepCase& c : kWriteStepCases) {
    SCOPED_TRACE(writeStepName(c.step));
    TempDir tmp;
    FailingWriter writer;
    auto store = std::move(*OpenStore(tmp.path(), {.writer = &writer}));
    const std::shared_ptr<const State> before = store->View();
    const std::string file_before = slurp(store->path());

    test::LogCapture log;
    writer.FailAt(c.step);
    Status s = renameBuilding(*store, "Tower");
    // Disarmed at once, so that the later change in this round can be saved.
    writer.FailAt(std::nullopt);
    // Whether or not the change stood, no temporary file may remain in the folder.
    EXPECT_TRUE(pendingFiles(tmp.path()).empty());
    if (c.stands) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ((*store->View()->buildings)[0].name, "Tower");
      EXPECT_EQ(log.lines(), std::vector<std::string>{
                                 store->path().string() +
                                 " replaced, but the change may not survive a power failure: "
                                 "sync directory " +
                                 store->path().string() + ": input/output error"});
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), std::string(writeStepName(c.step)) + " " +
                                         store->path().string() + ": input/output error");
      EXPECT_EQ(store->View(), before);
      EXPECT_EQ(slurp(store->path()), file_before);
      EXPECT_TRUE(log.lines().empty());
    }
    // Parses the file independently of the store, so that disk and memory are compared as states
    // and not as text.
    State on_disk;
    ASSERT_TRUE(ReadJson(slurp(store->path()), on_disk));
    EXPECT_EQ(on_disk, *store->View());

    // The next change keeps the first one exactly when it was acknowledged.
    ASSERT_TRUE(store->Update([](State& st) {
      st.devices->push_back(StoredDevice{});
      return Status{};
    }));
    // A copy, since the store is destroyed before the restarted one is compared with it.
    const State held = *store->View();
    EXPECT_EQ((*held.buildings)[0].name, c.stands ? "Tower" : "Harbor Point Commons");
    store.reset();
    Result<std::unique_ptr<Store>> restarted = OpenStore(tmp.path());
    ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
    EXPECT_EQ(*(*restarted)->View(), held);
  }
}

// Four threads add 25 devices each, and the final count must be 100. If two changes started from
// the same state and one replaced the other, the count would fall short.
TEST(StoreTest, ConcurrentChangesAllApply) {
  TempDir tmp;
  // Saves without flushing, as this test is about the order of changes and not about surviving a
  // power failure.
  auto store = std::move(*OpenStore(tmp.path(), {.flush = false}));
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Status s = store->Update([&](State& st) {
          StoredDevice d;
          // Thread and round make each id distinct, from 0-0 to 3-24.
          d.id = std::to_string(t) + "-" + std::to_string(i);
          st.devices->push_back(d);
          return Status{};
        });
        EXPECT_TRUE(s);
        // Reads while other threads may be writing; the thread's own device has just been added,
        // so the list cannot be empty.
        EXPECT_GE(store->View()->devices->size(), 1u);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->View()->devices->size(), size_t{kThreads * kEach});
  State on_disk;
  ASSERT_TRUE(ReadJson(slurp(store->path()), on_disk));
  EXPECT_EQ(on_disk, *store->View());
}

}  // namespace
}  // namespace signage
