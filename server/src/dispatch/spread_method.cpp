// "gossip.spread": a peer's batch, read from its params by the mesh's reader (in place when
// the request is plain) and taken in by the mesh's intake.
#include <optional>
#include <string>
#include <utility>

#include "methods.hpp"
#include "quillfern/mesh.hpp"
#include "quillfern/rpc_types.hpp"

namespace quillfern::dispatch::detail {

namespace {

const std::string& missing_entry_result() {
    static const std::string text = param_error_result(rpc_types::kMissingEntryError);
    return text;
}

}  // namespace

asio::awaitable<bool> gossip_spread(MethodCall& call) {
    // The batch is left in the request line and each entry built when the intake reaches
    // it, a slice at a time (one at a time while thornKit is there): what the batch holds
    // beside its line is a slice of entries, however much its elements would build. A big
    // line's params are read, and its slices built, on the offload.
    std::optional<mesh::SpreadBatchText> batch = co_await call.read_params_aside(mesh::locate_spread_params);
    if (!batch) {
        call.out() += missing_entry_result();
        co_return true;
    }
    mesh::ReadAside read_aside;
    if (call.offload() != nullptr) read_aside = *call.offload();
    const std::optional<json::Value> result = co_await mesh::take_in_spread(
        std::move(*batch), call.store(), mesh::BatchSender{call.reply().peer_end()}, std::move(read_aside));
    if (!result) co_return false;  // the sender has gone: no one reads a reply, the connection ends
    json::write(call.out(), *result);
    co_return true;
}

asio::awaitable<std::optional<bool>> gossip_spread_plain(PlainRequest& request, gossip::GossipStore& store,
                                                         ReplyWriter& reply, const Offload* offload) {
    // Views of every entry would wait for the checks beside the line: with thornKit there
    // the batch is left in its text instead (gossip_spread).
    if (mesh::thornkit_present()) co_return std::nullopt;
    mesh::PlainSpreadBatch batch;
    bool plain = false;
    auto read = [&] {
        batch = mesh::read_plain_spread_params(request.params());
        plain = request.finish();
    };
    if (offload != nullptr) {
        co_await (*offload)(request.params().remaining(), read);
    } else {
        read();
    }
    if (!plain) co_return std::nullopt;
    reply.begin_success(request.id());
    const std::optional<json::Value> result =
        co_await mesh::take_in_spread(std::move(batch), store, mesh::BatchSender{reply.peer_end()});
    if (!result) co_return false;  // the sender has gone: no one reads a reply, the connection ends
    json::write(reply.out(), *result);
    reply.end_success();
    co_return true;
}

}  // namespace quillfern::dispatch::detail
