// The target this executable was compiled for, named the way the player
// reports it to the server: an operating system ("windows", "linux",
// "darwin", "freebsd") and a processor ("amd64", "arm64", ...), "unknown"
// for either when the compiler names none we know.
//
// A fact of the build, not behaviour, so it is read from the compiler's own
// macros. Constants; safe from any thread.
#pragma once

#include <string_view>

namespace signage {

inline constexpr std::string_view kBuildOs =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__linux__)
    "linux";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "unknown";
#endif

inline constexpr std::string_view kBuildArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    "386";
#elif defined(__arm__) || defined(_M_ARM)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    "ppc64le";
#elif defined(__s390x__)
    "s390x";
#else
    "unknown";
#endif

}  // namespace signage
