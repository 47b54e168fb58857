/*
 * Wraps the stream below the WebSocket layer. Writes go straight to it. Each read goes to Next
 * first, and the bytes it delivered are fed to scanner_ before the caller's handler runs. Teardown
 * on close is passed on to Next.
 */
#pragma once

// A stream layer between the WebSocket stream and TLS that shows every byte read to a
// CloseFrameScanner on its way up. Only connection.cpp includes it: it brings in Boost.Asio.

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string_view>
#include <utility>

#include "push/close_frame_scanner.h"

namespace bridge::push {

// Next must supply executor_type, async_read_some and async_write_some.
template <class Next>
class CloseFrameWatch {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  // Every constructor argument is forwarded to Next's constructor.
  template <class... Args>
  explicit CloseFrameWatch(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }
  const CloseFrameScanner& scanner() const { return scanner_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    // Passing next_ as the I/O object ties the composed read to Next's executor while it runs.
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<Buffers>{this, buffers}, token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  struct ReadOp {
    CloseFrameWatch* watch;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t read = 0) {
      if (!started) {
        started = true;
        watch->next_.async_read_some(buffers, std::move(self));
        return;
      }
      // Only the first `read` bytes of the buffers are new, and they may span several pieces.
      // Bytes are scanned even when ec is set, because a read can deliver bytes along with an
      // error.
      const auto received = boost::beast::buffers_prefix(read, buffers);
      for (auto it = boost::asio::buffer_sequence_begin(received);
           it != boost::asio::buffer_sequence_end(received); ++it) {
        const boost::asio::const_buffer piece = *it;
        watch->scanner_.scan(
            std::string_view(static_cast<const char*>(piece.data()), piece.size()));
      }
      // Passes on the same error and count, so the layer above sees the read unchanged.
      self.complete(ec, read);
    }
  };

  Next next_;
  CloseFrameScanner scanner_;
};

// Closing the WebSocket connection closes the layer below it: the library finds these through
// the stream's type.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CloseFrameWatch<Next>& stream,
                    Handler&& handler) {
  using boost::beast::async_teardown;
  // The using declaration lets the unqualified call find Beast's overload for the TLS stream
  // through argument lookup.
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(boost::beast::role_type role, CloseFrameWatch<Next>& stream,
              boost::system::error_code& ec) {
  using boost::beast::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace bridge::push
