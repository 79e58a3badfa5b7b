// The budget every binary RPC connection of the process shares for its finished replies.
#pragma once

#include <cstddef>

#include "quillfern/semaphore.hpp"

namespace quillfern::tarpc_server::detail {

// The finished replies all binary RPC connections hold together before their tasks wait.
inline constexpr std::size_t kTotalReplyBytes = 256 * 1024 * 1024;

// Bytes of finished replies held by many connections on many threads, on the process's one
// semaphore primitive. A connection `consume`s the bytes of each reply it finishes (they
// may overdraw the total) and gives them back as they are written. A connection that
// holds replies runs its next task only with one unit of room, taken with `try_acquire`;
// when there is none it waits in line for it with `acquire`, first come, first served, and
// is woken on its own executor once clients have read enough.
using ReplyBudget = AsyncSemaphore;

// The budget of this process's binary RPC connections: kTotalReplyBytes.
ReplyBudget& process_reply_budget();

}  // namespace quillfern::tarpc_server::detail
