// Boost.JSON built from its headers, for builds without Debian's compiled library.
#include <boost/json/src.hpp>
