// The two request lines of the registration task: "wendle.announce" to the quorvel API
// and "ipc.register" to reedHorn. Both are plain lines, without signal bytes.
#include "announce_requests.hpp"
#include "quillfern/announce.hpp"
#include "quillfern/rpc_types.hpp"

namespace quillfern::announce {

namespace {

// The file name ending that tarpc_socket_of looks for, and the ending that replaces it; the second
// is six bytes longer than the first.
constexpr std::string_view kSockSuffix = ".sock";
constexpr std::string_view kTarpcSockSuffix = ".tarpc.sock";

// The hints the announcement gives for its one capability.
constexpr std::uint64_t kGossipCostHint = 1;
constexpr std::uint64_t kGossipLatencyEstimate = 5;

// Wraps `params` in a JSON-RPC request with id 1 and writes it as compact JSON ending in one
// newline, since every sibling exchange reads its reply line by line.
std::string request_line(std::string_view method, json::Value params) {
    const json::Value request = rpc_types::jsonrpc_request(std::uint64_t{1}, method, std::move(params));
    std::string line;
    json::write(line, request);
    line += '\n';
    return line;
}

// Builds {"gossip": value}, the shape the announcement gives its cost and latency hints, keyed by
// its one capability.
json::Value one_gossip_member(std::uint64_t value) {
    json::Value object = json::Value::object();
    object["gossip"] = value;
    return object;
}

}  // namespace

// Replaces each ".sock" left to right, e.g. "/run/q/quillfern.sock" becomes
// "/run/q/quillfern.tarpc.sock"; a path without ".sock" comes back unchanged. The reserve covers
// one replacement, and further ones grow the string.
std::string tarpc_socket_of(std::string_view socket_path) {
    std::string out;
    out.reserve(socket_path.size() + 6);
    for (;;) {
        const std::size_t at = socket_path.find(kSockSuffix);
        if (at == std::string_view::npos) break;
        out.append(socket_path.substr(0, at));
        out.append(kTarpcSockSuffix);
        // Searching resumes after the match in the input, so text already appended to `out` is
        // never searched again.
        socket_path.remove_prefix(at + kSockSuffix.size());
    }
    out.append(socket_path);
    return out;
}

std::string wendle_announce_line(std::string_view service, std::string_view socket_path, std::uint16_t gossip_port,
                                 std::uint32_t pid) {
    json::Value params = json::Value::object();
    params["capabilities"] = rpc_types::string_array(rpc_types::kCapabilities);
    params["cost_hints"] = one_gossip_member(kGossipCostHint);
    // The port and, below, the pid are widened to 64 bits before they become JSON numbers.
    params["gossip_port"] = static_cast<std::uint64_t>(gossip_port);
    params["latency_estimates"] = one_gossip_member(kGossipLatencyEstimate);
    params["methods"] = rpc_types::string_array(rpc_types::kMethodNames);
    params["pid"] = static_cast<std::uint64_t>(pid);
    params["protocol"] = std::string(rpc_types::kAnnouncedProtocol);
    params["signal_tiers"] = rpc_types::string_array(rpc_types::kSignalTiers);
    params["socket"] = std::string(socket_path);
    // The tarpc socket is derived from the main socket path, not looked up.
    params["tarpc_socket"] = tarpc_socket_of(socket_path);
    params["version"] = std::string(rpc_types::kServiceVersion);
    params["wendle"] = std::string(service);
    return request_line("wendle.announce", std::move(params));
}

std::string ipc_register_line(std::string_view service, const json::Value& endpoint) {
    json::Value params = json::Value::object();
    params["capabilities"] = rpc_types::string_array(rpc_types::kCapabilities);
    params["endpoint"] = endpoint;
    params["version"] = std::string(rpc_types::kServiceVersion);
    params["wendle"] = std::string(service);
    return request_line("ipc.register", std::move(params));
}

}  // namespace quillfern::announce
