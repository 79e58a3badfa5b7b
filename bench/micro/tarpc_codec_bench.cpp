// The binary RPC codec on its hot path: frames split out of a read of pipelined requests,
// a request decoded, a request served and its reply framed.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillfern/tarpc_server.hpp"
#include "quillfern/tarpc_service.hpp"

namespace {

using namespace quillfern;
using namespace quillfern::tarpc_service;
using Call = QuillFernServiceRequest;

Request request_of(std::uint64_t id, Call call) {
    Request request;
    request.id = id;
    // The deadline sits ten seconds past the moment the request is built, so every benchmark
    // request is encoded well before its own deadline.
    request.context.deadline = MonotonicClock::now() + std::chrono::seconds(10);
    request.context.trace_context.span_id = 300;
    request.message = std::move(call);
    return request;
}

// One encoded GossipInject request with id 5, topic "data", key "bench.key" and a 100-byte
// payload, built once so that only decoding is timed.
std::vector<std::uint8_t> inject_payload() {
    return encode_client_message(request_of(5, Call{Call::GossipInject{"data", "bench.key", std::string(100, 'x')}}),
                                 MonotonicClock::now());
}

void BM_DecodeInjectRequest(benchmark::State& state) {
    const std::vector<std::uint8_t> payload = inject_payload();
    for (auto _ : state) {
        auto message = decode_client_message(payload);
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(BM_DecodeInjectRequest);

// Sixteen liveness requests arriving in one read, split into frames and decoded.
void BM_FrameAndDecodePipelinedLiveness(benchmark::State& state) {
    // Sixteen frames laid end to end, as one read of pipelined liveness requests would deliver
    // them.
    std::vector<std::uint8_t> stream;
    for (std::uint64_t id = 0; id < 16; ++id) {
        const auto payload = encode_client_message(request_of(id, Call{Call::HealthLiveness{}}), MonotonicClock::now());
        (void)append_frame(stream, payload);
    }
    FrameReader reader;
    for (auto _ : state) {
        // The same sixteen frames are appended on each iteration, so every pass splits and decodes
        // a full batch.
        reader.append(stream);
        for (;;) {
            auto next = reader.next();
            // The pass ends on the first result that is false or holds no frame.
            if (!next || !*next) break;
            auto message = decode_client_message(**next);
            benchmark::DoNotOptimize(message);
        }
    }
    // Items count requests rather than passes: 1,000 iterations report 16,000 items.
    state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_FrameAndDecodePipelinedLiveness);

void BM_ServeLivenessAndFrameReply(benchmark::State& state) {
    auto store = std::make_shared<gossip::GossipStore>("bench");
    (void)store->start();
    const tarpc_server::QuillFernTarpcServer server(store);
    std::vector<std::uint8_t> out;
    // The reserved capacity outlives clear(), so framing a reply inside the loop need not allocate
    // the vector again.
    out.reserve(8192);
    for (auto _ : state) {
        out.clear();
        const Response response{7, *server.serve(Context{}, Call{Call::HealthLiveness{}}, kMaxFrameLength)};
        (void)append_response_frame(out, response);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ServeLivenessAndFrameReply);

void BM_ServeInjectAndFrameReply(benchmark::State& state) {
    auto store = std::make_shared<gossip::GossipStore>("bench");
    (void)store->start();
    const tarpc_server::QuillFernTarpcServer server(store);
    std::vector<std::uint8_t> out;
    out.reserve(8192);
    std::uint64_t n = 0;
    // Ninety-eight letters inside two quotes make a 100-byte JSON string, matching the size of the
    // decoded inject payload.
    const std::string payload = "\"" + std::string(98, 'x') + "\"";
    for (auto _ : state) {
        out.clear();
        // Keys cycle from bench.0 to bench.999, so after 1,000 iterations each inject targets a
        // key the store already holds.
        Call call{Call::GossipInject{"data", "bench." + std::to_string(n++ % 1000), payload}};
        const Response response{7, *server.serve(Context{}, std::move(call), kMaxFrameLength)};
        (void)append_response_frame(out, response);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ServeInjectAndFrameReply);

}  // namespace
