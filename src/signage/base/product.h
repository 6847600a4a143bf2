// The product's identity: its name, its version (the build's, from the
// project's CMake version) and the central server origin that `pair` and the
// weather requests' User-Agent name when none is given. Constants only.
#pragma once

namespace signage {

// The name the player's service is registered under and the product token
// of the server's outbound User-Agent.
inline constexpr char kProductName[] = "TavrelDirectory";

// "0.1.0": set by the build (DIRECTORY_VERSION), behind the marker
// "directory-version:" in the executable (product.cpp).
extern const char* const kVersion;

// The central server origin that `pair` uses unless -server says otherwise.
inline constexpr char kDefaultServerOrigin[] = "https://directory.example.com";

}  // namespace signage
