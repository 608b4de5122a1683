// Boost.JSON's compiled part, built into this library (it is header-only
// otherwise).
#include <boost/json/src.hpp>
