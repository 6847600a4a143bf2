// OwnerFactors: the owner's second factors (the authenticator secret with
// the last step accepted and the hashes of the unused recovery codes, and
// the registered passkeys' public keys and counters), and OwnerFactorsFile,
// which holds them in memory and mirrors them to second-factor.json beside
// state.json in the owner-only data directory.
//
// The file is separate from the state so that state.json keeps its form: a
// missing file reads as no factor at all. The factors name the owner
// account they belong to (ownerBinding: a digest of its salt and hash, both
// new at every setup), and count only while that account is the state's
// owner. So factors left over from an account that `reset-admin` removed,
// whatever a server that ran meanwhile wrote back, never guard a new one.
//
// Thread safety: as JsonFile's: any thread; Updates one at a time, each
// change run under the file's update lock, which it must not re-enter; a
// View taken during an Update sees the factors from before it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/json/json_record.h"
#include "signage/model/model.h"
#include "signage/platform/files.h"
#include "signage/store/json_file.h"

namespace signage {

inline constexpr char kOwnerFactorsFileName[] = "second-factor.json";

struct TotpRecord {
  std::string secret;             // the raw secret, hexadecimal
  int64_t last_step = -1;         // the last 30-second step accepted; never again
  std::vector<std::string> recovery_hashes;  // hashToken of each unused recovery code
  friend bool operator==(const TotpRecord&, const TotpRecord&) = default;
};

struct PasskeyRecord {
  std::string id;          // the credential id, base64url
  std::string name;        // the owner's name for it
  int64_t algorithm = -7;  // COSE: -7 ES256, -8 EdDSA
  std::string public_key;  // base64url: ES256 the uncompressed point, EdDSA the raw key
  int64_t sign_count = 0;
  Time created;
  friend bool operator==(const PasskeyRecord&, const PasskeyRecord&) = default;
};

struct OwnerFactors {
  std::string owner;  // ownerBinding of the account the factors guard
  std::optional<TotpRecord> totp;
  std::vector<PasskeyRecord> passkeys;
  bool empty() const { return !totp && passkeys.empty(); }
  friend bool operator==(const OwnerFactors&, const OwnerFactors&) = default;
};

template <>
inline constexpr auto kJsonTable<TotpRecord> = MakeJsonTable<TotpRecord>(
    JsonField<&TotpRecord::secret>{"secret"}, JsonField<&TotpRecord::last_step>{"lastStep"},
    JsonField<&TotpRecord::recovery_hashes>{"recoveryHashes"});

template <>
inline constexpr auto kJsonTable<PasskeyRecord> = MakeJsonTable<PasskeyRecord>(
    JsonField<&PasskeyRecord::id>{"id"}, JsonField<&PasskeyRecord::name>{"name"},
    JsonField<&PasskeyRecord::algorithm>{"algorithm"},
    JsonField<&PasskeyRecord::public_key>{"publicKey"},
    JsonField<&PasskeyRecord::sign_count>{"signCount"},
    JsonField<&PasskeyRecord::created>{"created"});

template <>
inline constexpr auto kJsonTable<OwnerFactors> = MakeJsonTable<OwnerFactors>(
    JsonField<&OwnerFactors::owner>{"owner"},
    JsonField<&OwnerFactors::totp>{"totp", kOmitWhenAbsent},
    JsonField<&OwnerFactors::passkeys>{"passkeys"});

// What ties factors to one owner account: hashToken of its salt and hash.
std::string ownerBinding(const Admin& admin);

class OwnerFactorsFile {
 public:
  using Change = std::function<Status(OwnerFactors&)>;

  // Reads second-factor.json in data_dir; a missing file gives no factors and
  // is not created. Errors, the file left as it is: "read second factor
  // (preserved on disk): <reason>".
  static Result<std::unique_ptr<OwnerFactorsFile>> Open(const std::filesystem::path& data_dir,
                                                        FileWriter* writer = nullptr);

  // Removes second-factor.json from data_dir, for `reset-admin`; a missing
  // file is no error. Errors: kInternal naming the file system's reason.
  static Status Remove(const std::filesystem::path& data_dir);

  // The factors as last read or written. Never null; the pointee never
  // changes. They may belong to another account than the current owner's.
  std::shared_ptr<const OwnerFactors> View() const;

  // The factors that guard admin: View()'s when they name it, else none.
  OwnerFactors For(const Admin& admin) const;

  // Runs change on For(admin) (a copy, named for admin); when that differs
  // from View(), writes it (owner-only, atomicWrite's contract) and only then
  // makes it current. A failing change or write returns its error and
  // changes nothing.
  Status Update(const Admin& admin, const Change& change);

 private:
  explicit OwnerFactorsFile(std::unique_ptr<JsonFile<OwnerFactors>> file);

  const std::unique_ptr<JsonFile<OwnerFactors>> file_;  // locks itself
};

}  // namespace signage
