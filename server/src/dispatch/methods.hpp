// The JSON-RPC methods: one table whose row holds a method's name, its answer and, when it
// has one, its plain reading; and the answers of each method. A method answered from the
// store alone writes its result at once; one that writes a long result in chunks, or
// waits on thornKit, is a task. Each reads its own params.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "call.hpp"
#include "envelope.hpp"

namespace quillfern::dispatch::detail {

using AnswerNow = void (*)(MethodCall& call);
// False when the sink gave up on the reply.
using AnswerLater = asio::awaitable<bool> (*)(MethodCall& call);

// A method's reading of a request line in its plain form (PlainRequest), beside its full
// reading: the params read in place and the method answered from them, the reply begun
// with the request's id. It declines a line whose params or rest are not plain, with
// nothing written, and the full reading then answers that line with the same reply.
//
// Given at once, on the caller's thread: true when answered, false when declined. It has
// no offload to read on, so it never runs on a line past kOffloadLineBytes: that line is
// read in full, which reads and answers it on the offload.
using PlainNow = bool (*)(PlainRequest& request, gossip::GossipStore& store, ReplyWriter& reply);
// A task, which reads the params on `offload` when that is set (a line past
// kOffloadLineBytes): none when declined, else as AnswerLater.
using PlainLater = asio::awaitable<std::optional<bool>> (*)(PlainRequest& request, gossip::GossipStore& store,
                                                            ReplyWriter& reply, const Offload* offload);

struct Method {
    std::string_view name;
    std::variant<AnswerNow, AnswerLater> answer;
    // None: every line of the method is read in full.
    std::variant<std::monostate, PlainNow, PlainLater> plain;
};

// The method of that exact name, or none.
const Method* find_method(std::string_view name) noexcept;

// What the service says about itself (no params).
void health_liveness(MethodCall& call);
void health_readiness(MethodCall& call);
void health_check(MethodCall& call);
void capabilities_list(MethodCall& call);
void btsp_negotiate(MethodCall& call);
void wendle_announce(MethodCall& call);

// The store's reads and reports.
asio::awaitable<bool> gossip_query(MethodCall& call);
asio::awaitable<bool> gossip_subscribe(MethodCall& call);
void gossip_status(MethodCall& call);
asio::awaitable<bool> gossip_peers(MethodCall& call);

// The store's writes: a local entry, and a peer's batch through the mesh's intake, each
// with its plain reading. An inject's plain reading also declines params without a topic
// or a key, whose error the full reading writes; a spread's declines while thornKit is
// there, as a batch then waits for its checks as its line.
void gossip_inject(MethodCall& call);
bool gossip_inject_plain(PlainRequest& request, gossip::GossipStore& store, ReplyWriter& reply);
asio::awaitable<bool> gossip_spread(MethodCall& call);
asio::awaitable<std::optional<bool>> gossip_spread_plain(PlainRequest& request, gossip::GossipStore& store,
                                                         ReplyWriter& reply, const Offload* offload);

}  // namespace quillfern::dispatch::detail
