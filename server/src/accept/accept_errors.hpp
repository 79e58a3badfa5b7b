// Kinds of failed accepts that the accept loop itself acts on.
#pragma once

#include <system_error>

namespace quillfern::server::detail {

// Errors that say something about this moment, not about the listener (out of
// descriptors or memory, a connection aborted before it was taken, an interrupted
// call, ...). Matched by value in the system, generic and asio error categories.
bool is_transient_accept_error(const std::error_code& error) noexcept;

// Out of descriptors, for the process or the system.
bool is_descriptor_exhaustion(const std::error_code& error) noexcept;

}  // namespace quillfern::server::detail
