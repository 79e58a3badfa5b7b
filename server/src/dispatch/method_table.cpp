#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

#include "methods.hpp"
#include "quillfern/rpc_types.hpp"

namespace quillfern::dispatch::detail {

namespace {

using rpc_types::kMethodNames;

// The answers of each advertised method, in the order of kMethodNames, which names them.
struct Answers {
    std::variant<AnswerNow, AnswerLater> answer;
    std::variant<std::monostate, PlainNow, PlainLater> plain = {};
};

constexpr std::array<Answers, kMethodNames.size()> ANSWERS{{
    {health_liveness},
    {health_readiness},
    {health_check},
    {capabilities_list},
    {btsp_negotiate},
    {wendle_announce},
    // A batch as a gate's sweep writes it is plain,
    {gossip_spread, gossip_spread_plain},
    // and so is an inject written as compact JSON with its payload's keys sorted.
    {gossip_inject, gossip_inject_plain},
    {gossip_query},
    {gossip_status},
    {gossip_peers},
    {gossip_subscribe},
}};

// Answered like "capabilities.list", but not advertised.
constexpr std::string_view kCapabilitiesAlias = "capability.list";

// A constant, so that every line's look-up compares its method with each name as a
// constant of known length.
constexpr std::array<Method, kMethodNames.size() + 1> METHODS = [] {
    std::array<Method, kMethodNames.size() + 1> methods{};
    for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
        methods[i] = {kMethodNames[i], ANSWERS[i].answer, ANSWERS[i].plain};
    }
    methods.back() = {kCapabilitiesAlias, capabilities_list, {}};
    return methods;
}();

template <std::size_t... I>
const Method* find_in_methods(std::string_view name, std::index_sequence<I...>) noexcept {
    const Method* found = nullptr;
    static_cast<void>(((name == METHODS[I].name ? (found = &METHODS[I], true) : false) || ...));
    return found;
}

}  // namespace

const Method* find_method(std::string_view name) noexcept {
    return find_in_methods(name, std::make_index_sequence<METHODS.size()>());
}

}  // namespace quillfern::dispatch::detail
