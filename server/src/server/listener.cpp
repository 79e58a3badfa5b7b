/*
 * Serves the main socket. It picks an endpoint (an explicit override, else loopback TCP when the
 * environment asks for it, else a per-service Unix socket) and refuses MeshRelay endpoints before
 * binding. After binding it installs the shutdown signal handlers and logs the listening line. A
 * Unix endpoint is also registered with Reedhorn in a detached task. The accept loop then races
 * the shutdown signal: a signal ends serve with success, and an accept failure ends it with that
 * error's text.
 */
#include "quillfern/server.hpp"

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "main_endpoint.hpp"
#include "quillfern/accept.hpp"
#include "quillfern/announce.hpp"
#include "quillfern/connection.hpp"
#include "quillfern/log.hpp"
#include "quillfern/log_targets.hpp"
#include "quillfern/paths.hpp"
#include "quillfern/platform_signal.hpp"
#include "quillfern/tarpc_server.hpp"
#include "quillfern/text.hpp"

namespace quillfern::server {

namespace {

// The error text serve returns when the chosen endpoint is a MeshRelay; no bind is attempted for
// it.
constexpr const char* kRelayNotBindable =
    "MeshRelay endpoints are not directly bindable — register capabilities with Reedhorn and let it route traffic";

using namespace asio::experimental::awaitable_operators;

// One accepted connection: the protocol negotiation in the default mode, the first-byte
// signal in legacy dual-socket mode.
asio::awaitable<void> connection_task(transport::TransportStream stream, std::shared_ptr<gossip::GossipStore> store,
                                      bool negotiate) {
    // The mode comes from ServeOptions::negotiate and is fixed for every connection of one serve
    // call.
    if (negotiate) {
        co_await serve_negotiated(std::move(stream), std::move(store), tarpc_server::handle_tarpc_connection);
    } else {
        co_await handle_connection(std::move(stream), std::move(store));
    }
}

// Only the Unix form carries the negotiation note; the TCP line reads the same in both modes.
std::string listening_text(const transport::TransportEndpoint& endpoint, bool negotiate) {
    if (const auto* uds = std::get_if<transport::Uds>(&endpoint.variant())) {
        return negotiate ? fmt::format("Listening on unix://{} [G65 protocol negotiation]", uds->path)
                         : fmt::format("Listening on unix://{}", uds->path);
    }
    // Any alternative other than Uds or Tcp would throw std::bad_variant_access here; serve has
    // already returned for MeshRelay.
    const auto& tcp = std::get<transport::Tcp>(endpoint.variant());
    return fmt::format("Listening on tcp://{}:{}", tcp.host, tcp.port);
}

}  // namespace

transport::TransportEndpoint choose_endpoint(const std::optional<transport::TransportEndpoint>& override_endpoint,
                                             const std::optional<std::string>& family_id, std::string_view service) {
    if (override_endpoint) return *override_endpoint;
    // An unset variable yields nullopt, which compares unequal, so only the exact value "tcp_only"
    // selects TCP; port 0 lets the system pick the port.
    if (text::env_utf8("WENDLE_BIND_MODE") == std::optional<std::string>("tcp_only")) {
        return transport::Tcp{"127.0.0.1", 0};
    }
    return transport::Uds{paths::main_socket_path(service, family_id)};
}

asio::awaitable<Expected<void, std::string>> serve(ServeOptions options, std::shared_ptr<gossip::GossipStore> store,
                                                   runtime::Runtime& rt) {
    const transport::TransportEndpoint endpoint =
        choose_endpoint(options.override_endpoint, options.family_id, options.service);
    if (std::holds_alternative<transport::MeshRelay>(endpoint.variant())) {
        co_return unexpected(std::string(kRelayNotBindable));
    }

    auto bound = co_await endpoint.bind();
    // A bind failure is returned as the error's message text, not as an error code.
    if (!bound) co_return unexpected(bound.error().message());
    transport::TransportListener listener = std::move(*bound);

    // The handlers are in place before the server says it listens: from here on a
    // signal always means an orderly stop, also while connections are open.
    platform_signal::ShutdownSignals signals(co_await asio::this_coro::executor);

    QF_LOG(log::Level::Info, log::targets::kServer, listening_text(endpoint, options.negotiate));

    // Only Unix endpoints are announced; rt.spawn does not wait, so serve keeps going whether or
    // not registration succeeds.
    if (const auto* uds = std::get_if<transport::Uds>(&endpoint.variant())) {
        // The task takes the service name twice: once to announce it, once to register it.
        const std::string service(options.service);
        rt.spawn(announce::register_with_reedhorn(service, uds->path,
                                                  options.family_id.value_or(std::string(announce::kDefaultFamily)),
                                                  service, endpoint.to_json()));
    }

    // The store's shared_ptr is copied into every connection task, so all connections share one
    // store.
    ConnectionHandler handler = [store, negotiate = options.negotiate](transport::TransportStream stream) {
        return connection_task(std::move(stream), store, negotiate);
    };
    // operator|| cancels whichever side is still running; index 0 holds the accept loop's error
    // code, index 1 means a shutdown signal arrived.
    auto outcome = co_await (accept_connections(listener, rt, std::move(handler), retry_policy(kMainAcceptRetry)) ||
                             signals.wait_for_shutdown());
    if (outcome.index() == 1) {
        QF_LOG(log::Level::Info, log::targets::kServer, "graceful shutdown initiated");
        co_return Expected<void, std::string>{};
    }
    // The accept loop's error_code is turned into an IoError and then into its message text.
    co_return unexpected(IoError::from_error_code(std::get<0>(outcome)).message());
}

}  // namespace quillfern::server
