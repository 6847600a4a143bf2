// The page files of web/, built into the executable.
//
// CMake (cmake/embed.cmake) generates the definition from the files at build
// time; the contents are constant data, safe to read from any thread.
#pragma once

#include <span>
#include <string_view>

namespace signage::web {

struct EmbeddedFile {
  std::string_view name;     // file name without directory, e.g. "admin.css"
  std::string_view content;  // the file's bytes
};

// Every embedded file, in the order CMakeLists.txt lists them.
std::span<const EmbeddedFile> embeddedFiles();

}  // namespace signage::web
