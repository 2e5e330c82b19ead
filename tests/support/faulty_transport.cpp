#include "support/faulty_transport.hpp"

#include <boost/asio/error.hpp>

#include <cerrno>

namespace velmora_test {

namespace asio = boost::asio;
using velmora_wsbridge::ws::IoResult;
using velmora_wsbridge::ws::plain_transport;

namespace {

boost::system::error_code system_error(int e) {
  return {e, boost::system::system_category()};
}

}  // namespace

std::string_view fault_name(Fault fault) {
  switch (fault) {
    case Fault::would_block: return "would_block";
    case Fault::short_io: return "short_io";
    case Fault::interrupted: return "interrupted";
    case Fault::reset: return "reset";
    case Fault::broken_pipe: return "broken_pipe";
    case Fault::eof: return "eof";
  }
  return "?";
}

bool fault_is_fatal(Fault fault) {
  return fault == Fault::reset || fault == Fault::broken_pipe ||
         fault == Fault::eof;
}

void FaultyTransport::arm(std::size_t n, Fault fault, bool one_byte_reads) {
  const std::lock_guard lock(mutex_);
  n_ = n;
  fault_ = fault;
  one_byte_reads_ = one_byte_reads;
  calls_ = 0;
  fired_ = false;
  dead_fd_ = -1;
}

bool FaultyTransport::fired() {
  const std::lock_guard lock(mutex_);
  return fired_;
}

std::size_t FaultyTransport::calls() {
  const std::lock_guard lock(mutex_);
  return calls_;
}

bool FaultyTransport::take(int fd, Fault& fault) {
  const std::lock_guard lock(mutex_);
  fault = fault_;
  if (fd == dead_fd_) return true;
  if (++calls_ != n_) return false;
  fired_ = true;
  if (fault_is_fatal(fault_)) dead_fd_ = fd;
  return true;
}

IoResult FaultyTransport::read_once(int fd, std::span<std::uint8_t> into) {
  bool one_byte = false;
  {
    const std::lock_guard lock(mutex_);
    one_byte = one_byte_reads_;
  }
  if (one_byte && into.size() > 1) into = into.first(1);
  Fault fault{};
  if (!take(fd, fault)) return plain_transport().read(fd, into);
  switch (fault) {
    case Fault::would_block: return {0, asio::error::would_block};
    case Fault::short_io: return plain_transport().read(fd, into.first(into.empty() ? 0 : 1));
    case Fault::interrupted: return {0, system_error(EINTR)};
    case Fault::reset: return {0, system_error(ECONNRESET)};
    case Fault::broken_pipe: return {0, system_error(EPIPE)};
    case Fault::eof: return {0, asio::error::eof};
  }
  return {};
}

IoResult FaultyTransport::write_once(int fd, std::span<const iovec> from) {
  Fault fault{};
  if (!take(fd, fault)) return plain_transport().write(fd, from);
  switch (fault) {
    case Fault::would_block: return {0, asio::error::would_block};
    case Fault::short_io: {
      for (const iovec& piece : from) {
        if (piece.iov_len == 0) continue;
        const iovec one{piece.iov_base, 1};
        return plain_transport().write(fd, std::span(&one, 1));
      }
      return plain_transport().write(fd, from);
    }
    case Fault::interrupted: return {0, system_error(EINTR)};
    case Fault::reset: return {0, system_error(ECONNRESET)};
    case Fault::broken_pipe: return {0, system_error(EPIPE)};
    // The peer's end of the stream shows on reads; a write then fails as
    // one to a closed connection does.
    case Fault::eof: return {0, system_error(EPIPE)};
  }
  return {};
}

}  // namespace velmora_test
