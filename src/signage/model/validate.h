// Validate: the one gate a Directory passes before it is saved, published,
// seeded or played.
//
// Validate checks the fields in a fixed order, stops at the first failure with
// a sentence meant for the owner, and normalises the directory in place on the
// way. It keeps no state and takes no lock; the caller must own the directory
// for the duration. Safe to call from any thread on distinct directories.
#pragma once

#include "signage/base/result.h"
#include "signage/model/model.h"

namespace signage {

// The most tenant rows the fixed portrait layout can show.
inline constexpr int kMaxTenants = 42;

// Returns no error when d is valid; otherwise kInvalidArgument with the
// owner-facing message of the first failing check, in this order: title, time
// zone, colours, coordinates, weather label, number of rows, then each row's
// identifier and its suite and name.
//
// Changes to d stay whether it passes or not: the title is trimmed first; each
// row up to and including a failing one has its suite and name trimmed and,
// when its id was empty, a fresh token(8) as id; later rows are untouched. Only
// when every check passes are the rows stably sorted by upper-cased name, then
// suite, both compared by bytes. A caller that needs its input unchanged
// passes a copy.
Status Validate(Directory& d);

}  // namespace signage
