// The one accept path of every listener, on real Unix-domain and TCP listeners: what every
// accepted connection is, the order connections are taken in, and how accepting ends.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include "free_tcp_port.hpp"
#include "quillfern/accept.hpp"
#include "quillfern/runtime.hpp"
#include "quillfern/transport.hpp"
#include "run_task.hpp"
#include "temp_dir.hpp"

namespace quillfern::server {
namespace {

// What a handler saw of one accepted connection.
struct Accepted {
    // Filled by the handler from fcntl on the stream's native handle: F_GETFD shows FD_CLOEXEC,
    // F_GETFL shows O_NONBLOCK.
    bool close_on_exec = false;
    bool non_blocking = false;
    int family = AF_UNSPEC;
    int order = 0;  // its handler's turn among those started
    char tag = 0;   // the first byte its client sent
};

// `name` becomes the suffix of each instantiated test's name; `unix_socket` chooses a Uds listener
// in the temp dir over a TCP one.
struct Family {
    const char* name;
    bool unix_socket;
};

class AcceptPath : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override {
        // Port 0 lets the kernel pick a free TCP port; connect_and_send reads the chosen port back
        // from the listener's local endpoint.
        transport::TransportEndpoint endpoint = GetParam().unix_socket
                                                    ? transport::TransportEndpoint(transport::Uds{dir.file("a.sock")})
                                                    : transport::TransportEndpoint(transport::Tcp{"127.0.0.1", 0});
        auto bound = testing::run_task(io, endpoint.bind());
        ASSERT_TRUE(bound.has_value()) << bound.error().message();
        listener.emplace(std::move(*bound));
        // Kept so every accepted stream's family can be compared with the listener's own.
        family = listener->local_endpoint().data()->sa_family;
    }

    void TearDown() override {
        // Only a test that called start has a loop thread. The close is posted so it runs on the
        // io thread that also runs the accept, rather than racing it from the test's thread; the
        // join then waits for that thread's io.run to return.
        if (loop.joinable()) {
            asio::post(io, [this] { listener->close(); });
            loop.join();
        }
    }

    // Accepts on the listener on a thread of its own, each connection handled on the runtime's worker.
    void start(AcceptErrorPolicy policy = retry_policy({"test::accept", "{}", {}})) {
        // The cancellation slot lets a test end the loop through `cancel`. The completion handler
        // drops any exception and keeps only the error code the accept loop ended with, which
        // tests read from `ended`.
        asio::co_spawn(io, accept_connections(*listener, rt, record_handler(), std::move(policy)),
                       asio::bind_cancellation_slot(
                           cancel.slot(), [this](std::exception_ptr, std::error_code ec) { ended.set_value(ec); }));
        io.restart();  // the bind ran on it and stopped it
        loop = std::thread([this] { io.run(); });
    }

    // A client that connects and sends `tag`.
    int connect_and_send(char tag) {
        int fd = -1;
        if (GetParam().unix_socket) {
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string path = dir.file("a.sock");
            // Copies the terminating NUL as well; the path must fit in sun_path's 108 bytes.
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE();
        } else {
            const auto port = ntohs(reinterpret_cast<const sockaddr_in*>(listener->local_endpoint().data())->sin_port);
            fd = testing::connect_loopback(port);
        }
        // The handler reads exactly this one byte, so every connection that is handled has its
        // tag.
        EXPECT_EQ(::send(fd, &tag, 1, 0), 1);
        clients.push_back(fd);
        return fd;
    }

    // Waits until `count` connections were handled.
    std::vector<Accepted> wait_for(std::size_t count) {
        // Waits with no time limit: if fewer than `count` connections are ever handled, the test
        // hangs instead of failing. The vector is returned as a copy taken under the lock.
        std::unique_lock lock(mutex);
        handled.wait(lock, [&] { return accepted.size() >= count; });
        return accepted;
    }

    // Runs after TearDown, so the client ends are closed only once accepting has stopped.
    ~AcceptPath() override {
        for (int fd : clients) ::close(fd);
    }

    testing::TempDir dir;
    runtime::Runtime rt{1};
    asio::io_context io;
    std::optional<transport::TransportListener> listener;
    int family = AF_UNSPEC;
    asio::cancellation_signal cancel;
    std::promise<std::error_code> ended;
    std::thread loop;
    std::vector<int> clients;

private:
    ConnectionHandler record_handler() {
        // The flags and family are read before the first co_await, so they describe the stream
        // exactly as accept handed it over.
        return [this](transport::TransportStream stream) -> asio::awaitable<void> {
            Accepted seen;
            const int fd = stream.native_handle();
            seen.close_on_exec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
            seen.non_blocking = (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
            seen.family = stream.local_endpoint().data()->sa_family;
            seen.order = started++;  // before the handler first waits: in the order of the accepts
            // Completes once the client's tag byte arrives; until then the connection is not in
            // `accepted`.
            co_await asio::async_read(stream, asio::buffer(&seen.tag, 1), asio::use_awaitable);
            std::lock_guard lock(mutex);
            accepted.push_back(seen);
            handled.notify_all();
        };
    }

    int started = 0;  // on the worker's thread only
    std::mutex mutex;
    std::condition_variable handled;
    std::vector<Accepted> accepted;
};

TEST_P(AcceptPath, EveryConnectionIsCloseOnExecNonBlockingAndOfTheListenersFamily) {
    start();
    connect_and_send('x');
    const std::vector<Accepted> seen = wait_for(1);
    EXPECT_TRUE(seen[0].close_on_exec);
    EXPECT_TRUE(seen[0].non_blocking);
    EXPECT_EQ(seen[0].family, family);
    EXPECT_EQ(seen[0].tag, 'x');
}

// The clients connect before accepting starts, so all three wait in the listen backlog with their
// bytes buffered.
TEST_P(AcceptPath, ConnectionsWaitingInTheBacklogAreTakenInTheOrderTheyCame) {
    for (char tag : {'0', '1', '2'}) connect_and_send(tag);
    start();
    std::vector<Accepted> seen = wait_for(3);
    // `accepted` is filled as each handler's read finishes, which need not follow the accept
    // order, so the vector is sorted by `order`.
    std::sort(seen.begin(), seen.end(), [](const Accepted& a, const Accepted& b) { return a.order < b.order; });
    std::string tags;
    for (const Accepted& one : seen) tags += one.tag;
    EXPECT_EQ(tags, "012");
}

TEST_P(AcceptPath, CancellingEndsAcceptingWithOperationAborted) {
    start();
    connect_and_send('x');
    wait_for(1);  // the loop is running
    // Emitted on the io thread, where the coroutine runs, so the signal is not raised from the
    // test's thread while the loop is using it.
    asio::post(io, [this] { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(ended.get_future().get(), asio::error::operation_aborted);
}

TEST_P(AcceptPath, AnErrorThePolicyDoesNotRetryEndsAcceptingWithThatError) {
    // Closing the listener first makes the very first accept fail, with EBADF.
    listener->close();
    std::vector<std::pair<std::error_code, bool>> asked;
    // Called on the loop thread; `asked` is read only after the future's get, which happens after
    // the loop has ended. Returning std::nullopt declines the retry.
    start([&asked](const std::error_code& error, bool first) -> std::optional<std::chrono::milliseconds> {
        asked.emplace_back(error, first);
        return std::nullopt;
    });
    const std::error_code ec = ended.get_future().get();
    EXPECT_EQ(ec, std::error_code(EBADF, std::system_category()));
    ASSERT_EQ(asked.size(), 1U);
    // The single call is flagged as the first error.
    EXPECT_TRUE(asked[0].second);
}

INSTANTIATE_TEST_SUITE_P(Families, AcceptPath, ::testing::Values(Family{"Unix", true}, Family{"Tcp", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillfern::server
