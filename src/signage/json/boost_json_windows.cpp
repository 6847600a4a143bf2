// Boost.JSON's compiled part, for the Windows build: it uses the library in
// header-only form, so that no Boost library ships with directory.exe. The
// Linux build links the distribution's Boost.JSON instead.
#include <boost/json/src.hpp>
