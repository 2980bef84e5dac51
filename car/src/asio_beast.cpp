// Boost.Asio and Boost.Beast in separate compilation: their non-template
// code (the reactor, socket operations, the TLS engine, the HTTP parser) is
// compiled once, here, instead of in every source that includes them. The
// macros that select this are compile definitions of the core library, so
// every source that includes Asio or Beast sees them.

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
