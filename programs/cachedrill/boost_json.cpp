// Boost.JSON's implementation, compiled into cachedrill: Debian ships its headers but not its
// library, and this header-only form is the one Boost documents for that case. Its own file, so
// that nothing else here builds in its (large) translation unit.
#include <boost/json/src.hpp>
