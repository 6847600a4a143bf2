// Release fixtures: two P-256 public keys and releases signed with the first,
// made once with scripts/release-key.sh and scripts/sign-release.sh (the
// private keys were not kept). Each release file is a line of text; every
// manifest is for windows-amd64 and expires in December 2036.
#pragma once

#include <string_view>

namespace signage::test {

// Supplies constant test data for checking signed releases: two public keys in PEM form and a
// table that pairs each release's bytes with its signed manifest. Everything is a compile-time
// view of a string literal, so the data needs no setup and copies of the views stay valid for the
// whole program. The key and the table belong together: with the private key gone, a changed entry
// cannot be signed again under this key.
inline constexpr std::string_view kReleaseKeyA = R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAExLs6D4u9gBlnBEwrEeoT21uTe1qx
jb0yXx70pxmDkvag2I5gHUgiOG3W/gFwZt7P5Sqa1sepiQaZQwQ8lHSv5g==
-----END PUBLIC KEY-----
)";
// Signed none of the releases below, so a manifest checked against this key must not verify,
// although the key itself is well formed.
inline constexpr std::string_view kReleaseKeyB = R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEGuBLHIuPTROkO3DF5CjgHKDuwMfQ
znrOH53pnMz29MrnbM2Dd1mU8l09wKxyr+xAVRom2OiMwRw6HfOjazp+nA==
-----END PUBLIC KEY-----
)";

// Here file is the release's content itself, not a name or path, and manifest is the complete JSON
// text with key, payload and signature.
struct SignedRelease {
  std::string_view version;
  std::string_view file;
  std::string_view manifest;
};

// Versions ascend, and all entries carry the same key value. The trailing newline is part of the
// content: the first file is 21 bytes with it, the other two 14 each.
inline constexpr SignedRelease kSignedReleases[] = {
    {"0.2.0", "player release bytes\n",
     R"({"key":"d29610d4439dba1a","payload":"eyJwcm9kdWN0IjoiZGlyZWN0b3J5IiwidmVyc2lvbiI6IjAuMi4wIiwicGxhdGZvcm0iOiJ3aW5kb3dzLWFtZDY0IiwiZmlsZSI6ImRpcmVjdG9yeS5leGUiLCJzaXplIjoyMSwic2hhMjU2IjoiOTBkZmUwMDlkMDI1Y2U5OTBkOTdlZjgyMzY0NDJhMjRhZDllODg4YTVlM2VhZDFmYmM2N2EzNDZmMTNiZjk0NyIsImV4cGlyZXMiOiIyMDM2LTEyLTEzVDE2OjAwOjM4WiJ9","signature":"MEQCIDOmYcvBEnIfNkB2+61NenYj5FjuPqDeH1WLZdEGlAIoAiAPRjO9qmb6bBnwe6QU5g9gIhbfyOcxPKd74Fm50g9bsw=="})"},
    {"0.3.0", "release 0.3.0\n",
     R"({"key":"d29610d4439dba1a","payload":"eyJwcm9kdWN0IjoiZGlyZWN0b3J5IiwidmVyc2lvbiI6IjAuMy4wIiwicGxhdGZvcm0iOiJ3aW5kb3dzLWFtZDY0IiwiZmlsZSI6ImRpcmVjdG9yeS5leGUiLCJzaXplIjoxNCwic2hhMjU2IjoiNjQxZDM3NGFkMTQ4OWM0NGI4NzlmMDYzZTQ4ZjI3ZGE4MWU1YmRjMjA0ODYxMjFmY2I1OWUzM2FjMDRjZTY0YiIsImV4cGlyZXMiOiIyMDM2LTEyLTEzVDE2OjA0OjE3WiJ9","signature":"MEQCIAY63OMRlj24QgTY9iICV48GJVrAr/a+eVcFPpZ2sP0EAiBZI3CtH6+CrAVjeJZuDPItkh2F+f1JoHFJMBFahj6DeA=="})"},
    {"0.4.0", "release 0.4.0\n",
     R"({"key":"d29610d4439dba1a","payload":"eyJwcm9kdWN0IjoiZGlyZWN0b3J5IiwidmVyc2lvbiI6IjAuNC4wIiwicGxhdGZvcm0iOiJ3aW5kb3dzLWFtZDY0IiwiZmlsZSI6ImRpcmVjdG9yeS5leGUiLCJzaXplIjoxNCwic2hhMjU2IjoiM2RlZWYzNDg3Zjk1MDBkMzU4ZjYzMjg2ODNjNTMxMGE4NTAyOGZkYzVkNmI4YjA2OTgxZDg2YWQ1Yjc3MDQwOSIsImV4cGlyZXMiOiIyMDM2LTEyLTEzVDE2OjA0OjE4WiJ9","signature":"MEUCIQCU+Hum0vx20kaMpwMRfkxy1IpeC+zAJwcRpQG5hvt29QIgZQ74+LtMqYHiCcdHtxIrUK26aPvZNmfinPIxXnSG+6w="})"},
};

}  // namespace signage::test
