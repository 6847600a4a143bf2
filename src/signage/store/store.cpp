/*
 * Owns the server state: loads or seeds it, publishes it as an immutable snapshot and notifies a
 * hook after changes. Open returns a store only when its state came from the file or was saved to
 * it. Update changes and saves a copy under update_mu_, swaps the pointer under state_mu_, then
 * calls the hook with neither lock held.
 */
#include "signage/store/store.h"

#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "signage/model/seed.h"
#include "signage/platform/files.h"

namespace signage {
namespace fs = std::filesystem;
namespace {

constexpr const char kStateFile[] = "state.json";

}  // namespace

Store::Store(fs::path path, StoreOptions options, std::shared_ptr<const State> state)
    : path_(std::move(path)), options_(options), state_(std::move(state)) {}

Result<std::unique_ptr<Store>> Store::Open(const fs::path& data_dir, StoreOptions options) {
  if (Status s = makeDirs(data_dir); !s) return s.error();
  const fs::path path = data_dir / kStateFile;
  constexpr std::string_view kPreserved = "read state (preserved on disk): ";

  auto state = std::make_shared<State>();
  Result<std::string> text = readFile(path);
  if (!text && text.error().code() == ErrorCode::kNotFound) {
    *state = seedState(*options.clock);
    // state is copied into the constructor, not moved, because the next line still saves through
    // it.
    std::unique_ptr<Store> store(new Store(path, options, state));
    if (Status s = store->save(*state); !s) return s.error().Wrap(kPreserved);
    return store;
  }
  if (!text) return text.error().Wrap(kPreserved);
  if (Status s = ReadJson(*text, *state); !s) return s.error().Wrap(kPreserved);
  // Checked before a store exists, so no Update can write over a file of another schema.
  if (state->schema != 1) {
    return Error::InvalidArgument("unsupported state schema " + std::to_string(state->schema));
  }
  return std::unique_ptr<Store>(new Store(path, options, std::move(state)));
}

std::shared_ptr<const State> Store::View() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

Status Store::Update(const Change& change) {
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(update_mu_);
    // Only Update replaces state_, and it holds update_mu_, so state_ is stable here.
    auto next = std::make_shared<State>(*state_);
    if (Status s = change(*next); !s) return s;
    if (Status s = save(*next); !s) return s;
    std::lock_guard swap(state_mu_);
    state_ = std::move(next);
    // Copying the pointer under update_mu_ keeps this function alive through the call below even
    // if OnChange replaces it meanwhile.
    hook = hook_;
  }
  if (hook) (*hook)();
  return {};
}

void Store::OnChange(std::function<void()> hook) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(hook));
  // Waits for a running Update, since update_mu_ guards hook_. A call from inside a change would
  // lock the same mutex twice.
  std::lock_guard lock(update_mu_);
  hook_ = std::move(shared);
}

Status Store::save(const State& state) {
  Result<std::string> text = WriteJsonIndented(state, "  ");
  if (!text) return text.error();
  return options_.writer->Write(path_, *text, kOwnerOnly, options_.flush);
}

}  // namespace signage
