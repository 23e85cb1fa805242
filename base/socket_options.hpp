// The TCP options every connection of this server has, accepted or made: Nagle off and
// keep-alive with the limits' idle time and interval.
#pragma once

namespace base {

// Sets `value` for the socket option `name` at `level` of `fd`; false when the system refuses.
bool setSocketOption(int fd, int level, int name, int value) noexcept;

// Sets the connection options on the TCP socket `fd`: before connecting, for a connection
// made; on the listener, whose accepted connections inherit them. A refused option is left
// as the system has it.
void setConnectionOptions(int fd) noexcept;

// Makes the close of the socket `fd` reset the connection instead of ending it in order: what
// was not sent yet is dropped and the other end sees an error.
void resetOnClose(int fd) noexcept;

}  // namespace base
