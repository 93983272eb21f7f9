// The one translation unit that compiles Asio's implementation; every other file of the program
// sees only Asio's declarations (BOOST_ASIO_SEPARATE_COMPILATION is set for all users of this
// library), which keeps their compile times down.
// The implementation trips g++ 12's -Wnull-dereference after inlining (see runtime/asio.hpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/impl/src.hpp>
#pragma GCC diagnostic pop
