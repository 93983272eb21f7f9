// The Boost.Asio facilities the program uses, in one include.
//
//   #include "runtime/asio.hpp"          // first, before any other Boost.Asio header
//   namespace asio = boost::asio;
//
// g++ 12 reports "potential null pointer dereference" inside Asio's type-erased executors
// (any_executor's equality check after inlining) for every translation unit that turns an
// io_context executor or a strand into an any_io_executor. The pointer is never null there; the
// warning is silenced for the Asio headers only, which works when they are first read here. Every
// runtime header includes this one, so including a runtime header first is enough.
//
// Asio is compiled separately (BOOST_ASIO_SEPARATE_COMPILATION, set by the olvarn_runtime target),
// so these are declarations only.
//
// Thread safety: not applicable.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#pragma GCC diagnostic pop
