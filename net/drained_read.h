// A read from a TCP socket that tells Asio when it emptied the socket.
//
// Asio's reactor reads at once when a read starts, and waits for the socket
// only when that read finds nothing. A keep-alive connection starts its
// next read right after its answer, long before the client's next request:
// that first read is a system call that always finds nothing. Asio skips it
// when the previous read reported the socket "exhausted", until epoll
// reports new bytes; its own read reports that only at end of stream. A
// short read from a TCP socket means the socket was empty at that moment
// (the kernel copies until the buffer is full or no bytes are left), so
// this read reports it as well. Bytes that arrive later raise a new epoll
// event, which Asio records under the same lock before any read starts.
//
// Used as the buffer of async_read_some on an ip::tcp::socket.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/version.hpp>

// The operation below replaces one of Asio's own for DrainedRead: a new
// Boost must be checked against it (epoll_reactor::descriptor_state and
// reactive_socket_recv_op_base).
static_assert(BOOST_VERSION == 107400, "check net/drained_read.h against this Boost's Asio");

namespace net {

struct DrainedRead {
  boost::asio::mutable_buffer buffer;
  const boost::asio::mutable_buffer* begin() const { return &buffer; }
  const boost::asio::mutable_buffer* end() const { return &buffer + 1; }
};

}  // namespace net

namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<net::DrainedRead> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type, const net::DrainedRead& read, socket_base::message_flags flags,
                               func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        read_(read),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const mutable_buffer& b = o->read_.buffer;
    if (!socket_ops::non_blocking_recv1(o->socket_, b.data(), b.size(), o->flags_, true, o->ec_,
                                        o->bytes_transferred_))
      return not_done;
    // Short (end of stream included): the socket is empty.
    return o->bytes_transferred_ < b.size() ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  net::DrainedRead read_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
