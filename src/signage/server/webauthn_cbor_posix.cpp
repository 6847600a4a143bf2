/*
 * Turns CBOR into plain C++ values with libcbor. load parses the bytes into a tree owned by one
 * Item, intKey and textKey find values in its top-level map, and bytesOf and intOf copy them out.
 * The pointers the key lookups return are borrowed from the tree, so the Item must outlive them.
 * Both copying helpers accept null, which lets a missing key and one of the wrong type end alike
 * as nullopt and be refused in one place.
 */
#include <cbor.h>

#include <memory>
#include <optional>

#include "signage/server/webauthn_cbor.h"

namespace signage {
namespace {

// cbor_decref wants the address of a pointer and may null it; here that is the by-value parameter.
// Releasing the root also releases the items the tree holds.
struct ItemFree {
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using Item = std::unique_ptr<cbor_item_t, ItemFree>;

Error bad(std::string what) { return Error::InvalidArgument(std::move(what)); }

// The definite item at the start of bytes; *used its length.
Result<Item> load(std::string_view bytes, std::size_t* used) {
  cbor_load_result result{};
  Item item(cbor_load(reinterpret_cast<cbor_data>(bytes.data()), bytes.size(), &result));
  if (!item || result.error.code != CBOR_ERR_NONE) return bad("not CBOR");
  // Bytes after the item are no error here; the count leaves that to the caller.
  // readAttestationObject insists that none remain, while readCoseKey accepts them, as extension
  // data may follow the key.
  if (used != nullptr) *used = result.read;
  return item;
}

// The value under the integer key (negative keys as in COSE), or null.
cbor_item_t* intKey(cbor_item_t* map, int64_t key) {
  cbor_pair* pairs = cbor_map_handle(map);
  // When a key is repeated, the first match wins.
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    cbor_item_t* k = pairs[i].key;
    if (key >= 0 && cbor_isa_uint(k) && cbor_get_int(k) == static_cast<uint64_t>(key)) {
      return pairs[i].value;
    }
    // CBOR stores a negative integer n as the unsigned value -1 - n, so key -3 is found as a
    // stored 2.
    if (key < 0 && cbor_isa_negint(k) && cbor_get_int(k) == static_cast<uint64_t>(-1 - key)) {
      return pairs[i].value;
    }
  }
  return nullptr;
}

cbor_item_t* textKey(cbor_item_t* map, std::string_view key) {
  cbor_pair* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    cbor_item_t* k = pairs[i].key;
    // An indefinite string is kept in chunks with no single buffer, so definiteness is tested
    // before the handle is read.
    if (cbor_isa_string(k) && cbor_string_is_definite(k) &&
        std::string_view(reinterpret_cast<const char*>(cbor_string_handle(k)),
                         cbor_string_length(k)) == key) {
      return pairs[i].value;
    }
  }
  return nullptr;
}

std::optional<std::string> bytesOf(cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(item)),
                     cbor_bytestring_length(item));
}

// The value of a small integer item, negative ones included.
std::optional<int64_t> intOf(cbor_item_t* item) {
  if (item == nullptr) return std::nullopt;
  // Stored values of 2^31 or more yield nullopt, which keeps the casts and the subtraction below
  // in range. A negative item storing 6 becomes -1 - 6 = -7.
  if (cbor_isa_uint(item) && cbor_get_int(item) < (1u << 31)) {
    return static_cast<int64_t>(cbor_get_int(item));
  }
  if (cbor_isa_negint(item) && cbor_get_int(item) < (1u << 31)) {
    return -1 - static_cast<int64_t>(cbor_get_int(item));
  }
  return std::nullopt;
}

}  // namespace

Result<CoseKey> readCoseKey(std::string_view bytes, std::size_t* used) {
  Result<Item> item = load(bytes, used);
  if (!item) return item.error().Wrap("credential public key");
  cbor_item_t* map = item->get();
  if (!cbor_isa_map(map) || !cbor_map_is_definite(map)) return bad("credential public key: no map");
  // The meaning of the negative labels depends on the key type, so the values are judged only once
  // kty, alg and crv match together. A missing one is nullopt, which equals no number, and falls
  // through to the final refusal.
  const std::optional<int64_t> kty = intOf(intKey(map, 1));
  const std::optional<int64_t> alg = intOf(intKey(map, 3));
  const std::optional<int64_t> crv = intOf(intKey(map, -1));
  const std::optional<std::string> x = bytesOf(intKey(map, -2));
  CoseKey key;
  if (kty == 2 && alg == -7 && crv == 1) {  // EC2, ES256, P-256
    const std::optional<std::string> y = bytesOf(intKey(map, -3));
    if (!x || !y || x->size() != 32 || y->size() != 32) {
      return bad("credential public key: bad P-256 coordinates");
    }
    key.alg = SignatureAlgorithm::kEs256;
    // The result is 1 + 32 + 32 = 65 bytes; the size checks above guarantee that x and y sit at
    // fixed places in it.
    key.public_key = "\x04" + *x + *y;
    return key;
  }
  if (kty == 1 && alg == -8 && crv == 6) {  // OKP, EdDSA, Ed25519
    if (!x || x->size() != 32) return bad("credential public key: bad Ed25519 key");
    key.alg = SignatureAlgorithm::kEdDsa;
    key.public_key = *x;
    return key;
  }
  return bad("credential public key: only ES256 (P-256) and EdDSA (Ed25519) keys are taken");
}

Result<AttestationObject> readAttestationObject(std::string_view bytes) {
  std::size_t used = 0;
  Result<Item> item = load(bytes, &used);
  if (!item) return item.error().Wrap("attestation object");
  cbor_item_t* map = item->get();
  if (used != bytes.size() || !cbor_isa_map(map) || !cbor_map_is_definite(map)) {
    return bad("attestation object: no map");
  }
  cbor_item_t* fmt = textKey(map, "fmt");
  cbor_item_t* statement = textKey(map, "attStmt");
  const std::optional<std::string> auth_data = bytesOf(textKey(map, "authData"));
  // attStmt may be an indefinite map, unlike the outer one, because only its size is read.
  if (fmt == nullptr || !cbor_isa_string(fmt) || !cbor_string_is_definite(fmt) || !auth_data ||
      statement == nullptr || !cbor_isa_map(statement)) {
    return bad("attestation object: fmt, attStmt or authData missing");
  }
  AttestationObject out;
  out.fmt.assign(reinterpret_cast<const char*>(cbor_string_handle(fmt)), cbor_string_length(fmt));
  out.auth_data = *auth_data;
  out.empty_statement = cbor_map_size(statement) == 0;
  return out;
}

}  // namespace signage
