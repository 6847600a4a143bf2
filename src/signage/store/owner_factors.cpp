/*
 * Loads second factors from a JSON file, publishes them as immutable snapshots and ties them to
 * one owner account. For compares the snapshot's owner with the digest that ownerBinding computes
 * and yields either the snapshot's contents or an empty set. Update starts from For, so a change
 * made for one account does not build on another's factors.
 */
#include "signage/store/owner_factors.h"

#include <system_error>

#include "signage/json/json_reader.h"
#include "signage/platform/tokens.h"

namespace signage {
namespace fs = std::filesystem;

// The colon keeps the two parts apart: salt "ab" with hash "c" gives "ab:c", while "a" with "bc"
// gives "a:bc", so the digested texts differ.
std::string ownerBinding(const Admin& admin) { return hashToken(admin.salt + ":" + admin.hash); }

OwnerFactorsFile::OwnerFactorsFile(fs::path path, FileWriter& writer,
                                   std::shared_ptr<const OwnerFactors> factors)
    : path_(std::move(path)), writer_(writer), factors_(std::move(factors)) {}

Result<std::unique_ptr<OwnerFactorsFile>> OwnerFactorsFile::Open(const fs::path& data_dir,
                                                                 FileWriter* writer) {
  constexpr std::string_view kPreserved = "read second factor (preserved on disk): ";
  FileWriter& w = writer != nullptr ? *writer : DiskWriter::Instance();
  const fs::path path = data_dir / kOwnerFactorsFileName;
  auto factors = std::make_shared<OwnerFactors>();
  Result<std::string> text = readFile(path);
  if (!text && text.error().code() != ErrorCode::kNotFound) return text.error().Wrap(kPreserved);
  if (text) {
    if (Status s = ReadJson(*text, *factors); !s) return s.error().Wrap(kPreserved);
  }
  return std::unique_ptr<OwnerFactorsFile>(new OwnerFactorsFile(path, w, std::move(factors)));
}

Status OwnerFactorsFile::Remove(const fs::path& data_dir) {
  std::error_code ec;
  // This overload reports through ec instead of throwing and leaves ec clear when the file does
  // not exist, so removing twice succeeds.
  fs::remove(data_dir / kOwnerFactorsFileName, ec);
  if (ec) return Error::Internal("remove " + (data_dir / kOwnerFactorsFileName).string() + ": " +
                                 ec.message());
  return {};
}

std::shared_ptr<const OwnerFactors> OwnerFactorsFile::View() const {
  std::lock_guard lock(mu_);
  return factors_;
}

OwnerFactors OwnerFactorsFile::For(const Admin& admin) const {
  std::shared_ptr<const OwnerFactors> f = View();
  const std::string owner = ownerBinding(admin);
  if (equal(f->owner, owner)) return *f;
  OwnerFactors none;
  // The empty set still carries admin's binding, so what Update writes from it is found again by a
  // later For with the same salt and hash.
  none.owner = owner;
  return none;
}

Status OwnerFactorsFile::Update(const Admin& admin, const Change& change) {
  std::lock_guard lock(update_mu_);
  auto next = std::make_shared<OwnerFactors>(For(admin));
  if (Status s = change(*next); !s) return s;
  Result<std::string> text = WriteJsonIndented(*next, "  ");
  if (!text) return text.error();
  if (Status s = writer_.Write(path_, *text, kOwnerOnly, true); !s) return s;
  std::lock_guard swap(mu_);
  factors_ = std::move(next);
  return {};
}

}  // namespace signage
