// The compiled parts of Boost.Asio (with its TLS layer) and Boost.Beast.

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
