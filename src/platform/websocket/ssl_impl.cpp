// The one translation unit that compiles Asio's TLS implementation (Asio is compiled separately,
// see runtime/asio.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/ssl/impl/src.hpp>
#pragma GCC diagnostic pop
