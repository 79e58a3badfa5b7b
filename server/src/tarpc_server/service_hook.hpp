// The handler's replies with no bound on their length, which only tests ask for: the
// server itself always bounds a reply by what fits in one frame.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillfern/tarpc_server.hpp"
#include "quillfern/tarpc_service.hpp"

namespace quillfern::tarpc_server::detail {

inline constexpr std::size_t kNoReplyBound = std::numeric_limits<std::size_t>::max();

// serve's reply, whatever its length.
inline tarpc_service::QuillFernServiceResponse serve_unbounded(const QuillFernTarpcServer& handler,
                                                               const tarpc_service::Context& context,
                                                               tarpc_service::QuillFernServiceRequest request) {
    return *handler.serve(context, std::move(request), kNoReplyBound);
}

// gossip_query's text, whatever its length.
inline std::string gossip_query_unbounded(const QuillFernTarpcServer& handler, const tarpc_service::Context& context,
                                          std::string_view topic, std::optional<std::string_view> key_prefix) {
    return *handler.gossip_query(context, topic, key_prefix, kNoReplyBound);
}

}  // namespace quillfern::tarpc_server::detail
