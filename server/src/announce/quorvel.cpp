// The announcement to the quorvel API: one "wendle.announce" line, one reply line logged
// as it came.
#include <unistd.h>

#include "announce_requests.hpp"
#include "quillfern/announce.hpp"
#include "quillfern/log.hpp"
#include "quillfern/log_targets.hpp"
#include "quillfern/paths.hpp"
#include "sibling_exchange.hpp"

namespace quillfern::announce {

namespace {

// The announcement's log texts, handed to exchange_and_log, which ends each outcome in one event;
// the first wording also tells the reader the service keeps running without the quorvel API.
constexpr detail::ExchangeEvents kAnnounceEvents{
    "Vellumar quorvel-api not reachable ({}) — wendle operates standalone",
    "Failed to send wendle.announce: {}",
    "No response to wendle.announce",
    "Announced to Quorvel API: {}",
};

}  // namespace

asio::awaitable<void> announce_to_quorvel(std::string service, std::string socket_path, std::string family,
                                          sibling_client::Limits limits) {
    // Without a quorvel API socket for this family, one INFO event is logged and no connection is
    // attempted.
    std::optional<std::string> api_socket = paths::quorvel_api_socket(family);
    if (!api_socket) {
        QF_LOG(log::Level::Info, log::targets::kAnnounce, "Vellumar quorvel-api socket not found — skipping announce");
        co_return;
    }
    // The gossip port comes from the environment, and this process's id is narrowed to 32 bits for
    // the "pid" field.
    std::string line = wendle_announce_line(service, socket_path, paths::gossip_port_from_env(),
                                            static_cast<std::uint32_t>(::getpid()));
    // The exchange is bounded by `limits`, so an API that never answers cannot hold up the
    // registration that follows.
    co_await detail::exchange_and_log(std::move(*api_socket), std::move(line), limits, kAnnounceEvents);
}

}  // namespace quillfern::announce
