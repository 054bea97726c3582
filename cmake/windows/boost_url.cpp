// Boost.URL for the Windows build, which links no Boost library binaries: the library's
// own sources, compiled once here.
#include <boost/url/src.hpp>
