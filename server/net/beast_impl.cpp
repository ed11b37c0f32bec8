// The compiled part of Asio and Beast for the whole program: everything else
// includes their headers with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION, which keeps the build fast.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
