#include "signage/store/owner_factors.h"

#include <system_error>

#include "signage/platform/tokens.h"

namespace signage {
namespace fs = std::filesystem;

namespace {

// f when it names owner, else no factors, named for owner: factors of another
// account are replaced, never added to.
OwnerFactors namedFor(OwnerFactors f, const std::string& owner) {
  if (!equal(f.owner, owner)) {
    f = OwnerFactors{};
    f.owner = owner;
  }
  return f;
}

}  // namespace

// The colon keeps the two parts apart: salt "ab" with hash "c" gives "ab:c", while "a" with "bc"
// gives "a:bc", so the digested texts differ.
std::string ownerBinding(const Admin& admin) { return hashToken(admin.salt + ":" + admin.hash); }

OwnerFactorsFile::OwnerFactorsFile(std::unique_ptr<JsonFile<OwnerFactors>> file)
    : file_(std::move(file)) {}

Result<std::unique_ptr<OwnerFactorsFile>> OwnerFactorsFile::Open(const fs::path& data_dir,
                                                                 FileWriter* writer) {
  Result<std::unique_ptr<JsonFile<OwnerFactors>>> file =
      JsonFile<OwnerFactors>::Open(data_dir / kOwnerFactorsFileName, "second factor", writer);
  if (!file) return file.error();
  return std::unique_ptr<OwnerFactorsFile>(new OwnerFactorsFile(std::move(*file)));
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

std::shared_ptr<const OwnerFactors> OwnerFactorsFile::View() const { return file_->View(); }

OwnerFactors OwnerFactorsFile::For(const Admin& admin) const {
  return namedFor(*View(), ownerBinding(admin));
}

Status OwnerFactorsFile::Update(const Admin& admin, const Change& change) {
  const std::string owner = ownerBinding(admin);
  return file_->Update([&](OwnerFactors& factors) -> Status {
    factors = namedFor(std::move(factors), owner);
    return change(factors);
  });
}

}  // namespace signage
