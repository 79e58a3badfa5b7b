// The real binary beside a crowd of peers that reedHorn names: 1,024 of them, each taking
// most of a second per delivery, beside a gate the operator listed; and a listed peer that
// falls behind while large requests queue for it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_crowd.hpp"
#include "hostile_mesh.hpp"

namespace quillfern::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

const std::string kSkipped = "Gossip spread skipped for a peer that is behind";

// A reedHorn that names `hosts` (without a port) in every "mesh.peers" answer and counts
// the questions: each sweep asks once. The `held`-th question (from 1; 0: none) is answered
// only once the test lets it go, so that sweep waits for its peers meanwhile. Other
// requests (the registration) are read and left unanswered.
class CountingReedhorn {
public:
    CountingReedhorn(const std::string& path, const std::vector<std::string>& hosts, std::size_t held = 0)
        : held_(held) {
        std::string records;
        for (const std::string& host : hosts) records += (records.empty() ? "" : ",") + (R"({"addr":")" + host) + "\"}";
        reply_ = R"({"id":1,"jsonrpc":"2.0","result":{"peers":[)" + records + "]}}\n";
        server_ = FakeLineServer::on_unix_socket(
            path, FakeLineServer::route([this](std::string_view request) {
                return request.find(R"("method":"mesh.peers")") != std::string_view::npos ? answer() : std::string();
            }));
    }
    ~CountingReedhorn() {
        let_go();
        server_->stop();
    }

    std::size_t questions() const {
        std::lock_guard lock(mutex_);
        return questions_;
    }
    bool wait_for_questions(std::size_t count, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return questions_ >= count; });
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        let_go_ = true;
        changed_.notify_all();
    }

private:
    std::string answer() {
        std::unique_lock lock(mutex_);
        const std::size_t number = ++questions_;
        changed_.notify_all();
        if (number == held_) changed_.wait(lock, [&] { return let_go_; });
        return reply_;
    }

    std::size_t held_;
    std::string reply_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t questions_ = 0;
    bool let_go_ = false;
    std::unique_ptr<FakeLineServer> server_;
};

// When each key first reached `peer`, as seen from a thread of its own that looks at each
// batch once it has been read in full (a gate delivers to a peer one request at a time).
class Arrivals {
public:
    explicit Arrivals(FakeLineServer& peer) : peer_(peer), watcher_([this] { watch(); }) {}
    ~Arrivals() {
        stop_ = true;
        watcher_.join();
    }
    // Waits until every one of `keys` has arrived, or `timeout` has passed without a batch.
    std::map<std::string, Clock::time_point> wait_for(const std::set<std::string>& keys,
                                                      std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        for (;;) {
            const bool all =
                std::all_of(keys.begin(), keys.end(), [&](const auto& key) { return arrived_.contains(key); });
            if (all || changed_.wait_for(lock, timeout) == std::cv_status::timeout) return arrived_;
        }
    }

private:
    void watch() {
        for (std::size_t seen = 0; !stop_;) {
            if (!peer_.wait_for_requests(seen + 1, 100ms)) continue;
            const std::string batch = peer_.received_on(seen++);
            const auto now = Clock::now();
            std::lock_guard lock(mutex_);
            for (std::size_t at = batch.find(R"("key":")"); at != std::string::npos;
                 at = batch.find(R"("key":")", at + 1)) {
                const std::size_t begin = at + 7;
                arrived_.try_emplace(batch.substr(begin, batch.find('"', begin) - begin), now);
            }
            changed_.notify_all();
        }
    }

    FakeLineServer& peer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Clock::time_point> arrived_;
    std::atomic<bool> stop_ = false;
    std::thread watcher_;
};

std::string millis(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// reedHorn names 1,024 peers that each answer every delivery after 0.9 s: 64 deliveries at
// a time could serve about 71 of them a second, while each sweep brings them 1,024 more.
// Beside them a listed gate answers at once. Once the crowd has had its rounds (each of its
// peers known to answer within a second, its backlog grown), two markers are injected at
// each sweep: every one reaches the listed gate within 3 s of its inject (a spread interval
// to wait for the sweep, then a delivery that starts at once in the listed peers' share, with
// two seconds to spare for a loaded machine), and the crowd never holds more than 56
// deliveries.
TEST_F(HostileMesh, AQuickCrowdOfLearnedPeersLeavesAListedGateEveryMarker) {
    constexpr std::size_t kCrowd = 1024, kWarmUpSweeps = 20, kSweeps = 12;
    constexpr auto kBound = 3s;
    if (!FakeCrowd::make_room_for_descriptors(kCrowd + 512)) {
        GTEST_SKIP() << "the crowd needs " << kCrowd + 512 << " descriptors";
    }
    FakeCrowd crowd(kCrowd, ACCEPTED, 900ms);
    std::vector<std::string> hosts;
    for (std::size_t i = 0; i < kCrowd; ++i) hosts.push_back(FakeCrowd::host(i));
    CountingReedhorn reedhorn(dir.file("rh.sock"), hosts);
    auto good = FakeLineServer::on_tcp_port(FakeLineServer::answer(ACCEPTED));
    Arrivals arrivals(*good);
    auto server =
        start({.peers = {good->address()}, .reedhorn = dir.file("rh.sock"), .named_peers_port = crowd.port()});
    // The crowd has had rounds of deliveries (its peers known to answer within a second)
    // and far more are queued for it.
    ASSERT_TRUE(reedhorn.wait_for_questions(kWarmUpSweeps, 60s)) << server->out();
    const std::size_t crowd_before = crowd.requests();

    std::map<std::string, Clock::time_point> injected;
    for (std::size_t sweep = 0; sweep < kSweeps; ++sweep) {
        ASSERT_TRUE(reedhorn.wait_for_questions(reedhorn.questions() + 1)) << server->out();
        for (int i = 0; i < 2; ++i) {
            const std::string key = "marker-" + std::to_string(injected.size());
            server->inject(key);
            injected.emplace(key, Clock::now());
        }
    }
    std::set<std::string> keys;
    for (const auto& [key, at] : injected) keys.insert(key);
    const auto arrived = arrivals.wait_for(keys, 20s);

    std::vector<Clock::duration> delays;
    for (const auto& [key, at] : injected) {
        auto found = arrived.find(key);
        if (found == arrived.end()) {
            ADD_FAILURE() << key << " never reached the listed gate";
            continue;
        }
        delays.push_back(found->second - at);
        EXPECT_LE(found->second - at, kBound) << key;
    }
    std::sort(delays.begin(), delays.end());
    EXPECT_LE(crowd.peak_open(), 56u);  // learned peers leave the listed ones 8 of the 64
    const std::size_t crowd_during = crowd.requests() - crowd_before;
    EXPECT_GT(crowd_during, 56u * kSweeps / 2);  // the crowd was served all along
    server->expect_alive();
    const std::string out = server->out();
    EXPECT_THAT(out, Not(HasSubstr("Accept error")));
    std::cout << "crowd=" << kCrowd << " markers=" << delays.size() << "/" << injected.size()
              << " delay_p50=" << (delays.empty() ? "-" : millis(delays[delays.size() / 2]))
              << " delay_max=" << (delays.empty() ? "-" : millis(delays.back()))
              << " crowd_deliveries_meanwhile=" << crowd_during << " crowd_peak_open=" << crowd.peak_open()
              << " skip_warnings=" << count_of(out, kSkipped) << "\n";
    server->stop();
}

// A listed peer holds its replies (each delivery ends at the 3 s reply limit, and every
// sweep brings the peer a renewed heartbeat, so it stays behind), while twelve entries of
// 2 MiB are taken by one sweep: 24 MiB of requests queued behind its delivery in flight. It
// keeps all of them (a peer that is behind keeps its newest 32 MiB), gets 12/12 once it
// answers, and nothing is skipped.
TEST_F(HostileMesh, APeerThatIsBehindKeepsTheNewest24MiBQueuedForIt) {
    constexpr int kEntries = 12;
    auto peer = FakeLineServer::on_tcp_port(FakeLineServer::answer_when_released(ACCEPTED));
    struct Release {
        FakeLineServer& peer;
        ~Release() { peer.release(100000); }
    } release{*peer};
    // reedHorn names no one; the third sweep's question waits until the entries are in, so
    // that sweep takes all twelve at once.
    CountingReedhorn reedhorn(dir.file("rh.sock"), {}, 3);
    auto server = start({.peers = {peer->address()}, .reedhorn = dir.file("rh.sock"), .evict_interval = 1});
    ASSERT_TRUE(peer->wait_for_requests(1)) << server->out();
    ASSERT_TRUE(reedhorn.wait_for_questions(3)) << server->out();

    const std::string payload = "\"" + std::string((std::size_t{2} << 20) - 1024, 'x') + "\"";
    std::set<std::string> keys;
    for (int i = 0; i < kEntries; ++i) {
        const std::string key = "big-" + std::to_string(i);
        ASSERT_EQ(server->call(inject_request(1, key, payload)), inject_accepted(1));
        keys.insert(key);
    }
    // The third sweep waited for its peers all along (it gives up on reedHorn after 3 s,
    // and then the fourth would ask); it takes the entries once it has them.
    ASSERT_EQ(reedhorn.questions(), 3u) << "the third sweep gave up on reedHorn before the entries were in";
    reedhorn.let_go();
    ASSERT_TRUE(reedhorn.wait_for_questions(4)) << server->out();  // the third sweep has queued them
    EXPECT_THAT(server->out(), Not(HasSubstr(kSkipped)));

    peer->release(100000);
    EXPECT_EQ(wait_for_keys(*peer, keys), std::set<std::string>{}) << server->out();
    const std::string out = server->out();
    EXPECT_THAT(out, Not(HasSubstr(kSkipped)));
    std::cout << "entries=" << kEntries << " delivered_batches=" << peer->connections()
              << " skip_warnings=" << count_of(out, kSkipped) << "\n";
    server->stop();
}

}  // namespace
}  // namespace quillfern::testing
