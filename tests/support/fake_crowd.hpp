// Test support: a crowd of fake peer gates served by one thread: a listener on each of
// `count` addresses of 127.1.0.0/16, all on one port (a gate reaches the peers reedHorn
// names on its GOSSIP_PORT), each connection answered with one reply `delay` after its
// request line came in, then closed. It counts the requests and the most connections open
// at once. Each peer costs one descriptor, each open connection one more.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "loop_thread.hpp"
#include "watched.hpp"

namespace quillfern::testing {

class FakeCrowd {
public:
    using Clock = std::chrono::steady_clock;

    // Raises this process's soft limit of descriptors to `count` when it is lower and the
    // hard limit allows; false when it does not.
    static bool make_room_for_descriptors(rlim_t count) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
        if (limit.rlim_cur >= count) return true;
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < count) return false;
        limit.rlim_cur = count;
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }

    // The address of the `index`-th peer, without the port.
    static std::string host(std::size_t index) {
        return "127.1." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1);
    }

    FakeCrowd(std::size_t count, std::string reply, std::chrono::milliseconds delay)
        : reply_(std::move(reply)), delay_(delay) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) throw std::runtime_error("epoll");
        watch(loop_.wake_fd(), kWake);
        for (int attempt = 0; listeners_.size() < count; ++attempt) {
            if (attempt == 20) throw std::runtime_error("no port free on every address of the crowd");
            close_listeners();
            port_ = 0;
            for (std::size_t i = 0; i < count; ++i) {
                const int fd = listen_on(host(i), port_);
                if (fd < 0) break;  // the port is taken on this address: all anew on another
                listeners_.push_back(fd);
            }
        }
        for (int fd : listeners_) watch(fd, kListener);
        loop_.start([this] { serve(); });
    }
    ~FakeCrowd() {
        loop_.stop();
        for (auto& [fd, connection] : connections_) ::close(fd);
        close_listeners();
        ::close(epoll_);
    }
    FakeCrowd(const FakeCrowd&) = delete;
    FakeCrowd& operator=(const FakeCrowd&) = delete;

    std::uint16_t port() const { return port_; }
    std::size_t size() const { return listeners_.size(); }

    // Request lines read in full, and replies written.
    std::size_t requests() const { return counts_.get(&Counts::requests); }
    std::size_t answered() const { return counts_.get(&Counts::answered); }
    // The most connections open at once, as counted at each accept.
    std::size_t peak_open() const { return counts_.get(&Counts::peak_open); }
    // Waits until `count` request lines have been read in full.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return counts_.wait_until_reaches(&Counts::requests, count, timeout);
    }

private:
    enum Kind : std::uint64_t { kWake = 1, kListener = 2, kConnection = 3 };
    struct Counts {
        std::size_t requests = 0;
        std::size_t answered = 0;
        std::size_t peak_open = 0;
    };
    struct Connection {
        std::uint64_t serial = 0;
        bool asked = false;  // its request line is in
    };
    struct Due {
        Clock::time_point at;
        int fd;
        std::uint64_t serial;
        bool operator>(const Due& other) const { return at > other.at; }
    };

    static int listen_on(const std::string& host, std::uint16_t& port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 128) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            const int error = errno;
            if (fd >= 0) ::close(fd);
            if (error == EADDRINUSE) return -1;
            throw std::runtime_error("listen on " + host + ": " + std::strerror(error));
        }
        port = ntohs(address.sin_port);
        return fd;
    }
    void close_listeners() {
        for (int fd : listeners_) ::close(fd);
        listeners_.clear();
    }
    void watch(int fd, Kind kind) {
        epoll_event event{};
        event.events = kind == kConnection ? EPOLLIN | EPOLLRDHUP : EPOLLIN;
        event.data.u64 = (static_cast<std::uint64_t>(kind) << 32) | static_cast<std::uint32_t>(fd);
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }
    void drop(int fd) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        connections_.erase(fd);
    }

    void accept_all(int listener) {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            connections_[fd] = Connection{++serials_};
            watch(fd, kConnection);
            counts_.change([&](Counts& counts) { counts.peak_open = std::max(counts.peak_open, connections_.size()); });
        }
    }
    // Reads what came; a request line in full is answered after the delay. A client that
    // closes first is dropped.
    void read_from(int fd) {
        auto found = connections_.find(fd);
        if (found == connections_.end()) return;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return drop(fd);
            if (n < 0) return;
            Connection& connection = found->second;
            if (connection.asked || std::memchr(buffer, '\n', static_cast<std::size_t>(n)) == nullptr) continue;
            connection.asked = true;
            due_.push(Due{Clock::now() + delay_, fd, connection.serial});
            counts_.change([](Counts& counts) { ++counts.requests; });
        }
    }
    void answer_due() {
        for (const auto now = Clock::now(); !due_.empty() && due_.top().at <= now; due_.pop()) {
            auto found = connections_.find(due_.top().fd);
            if (found == connections_.end() || found->second.serial != due_.top().serial) continue;
            (void)!::send(found->first, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            drop(found->first);
            counts_.change([](Counts& counts) { ++counts.answered; });
        }
    }

    void serve() {
        epoll_event events[256];
        for (;;) {
            int wait_ms = -1;
            if (!due_.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_.top().at - Clock::now());
                wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
            }
            const int ready = ::epoll_wait(epoll_, events, 256, wait_ms);
            for (int i = 0; i < ready; ++i) {
                const auto kind = static_cast<Kind>(events[i].data.u64 >> 32);
                const int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
                if (kind == kWake) return;
                if (kind == kListener) accept_all(fd);
                if (kind == kConnection) read_from(fd);
            }
            answer_due();
        }
    }

    std::string reply_;
    std::chrono::milliseconds delay_;
    int epoll_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> listeners_;
    LoopThread loop_;
    // The serving thread's own.
    std::unordered_map<int, Connection> connections_;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
    std::uint64_t serials_ = 0;

    Watched<Counts> counts_;
};

}  // namespace quillfern::testing
