// Test support: a thornKit that answers tens of thousands of checks a second, for tests
// whose batches make a gate ask it about every entry of millions. FakeLineServer gives
// each connection a thread and keeps its bytes; this one serves every connection from one
// poll loop on a thread of its own, reads each request until its client ends the stream,
// answers one fixed reply and closes, and keeps only counts: the checks answered, the
// most connections open at once, and the distinct keys asked about (so a test can wait
// until each of its batches has had a check).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loop_thread.hpp"
#include "watched.hpp"

namespace quillfern::testing {

class QuickThornkit {
public:
    // Listening at `path` (which must not exist yet); every check is answered `reply`.
    QuickThornkit(std::string path, std::string reply) : path_(std::move(path)), reply_(std::move(reply)) {
        std::signal(SIGPIPE, SIG_IGN);
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path_);
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, SOMAXCONN) != 0) {
            const std::string error = std::strerror(errno);
            ::close(listen_fd_);
            throw std::runtime_error("bind " + path_ + ": " + error);
        }
        loop_.start([this] { serve(); });
    }
    ~QuickThornkit() {
        loop_.stop();
        for (Connection& connection : connections_) ::close(connection.fd);
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
    QuickThornkit(const QuickThornkit&) = delete;
    QuickThornkit& operator=(const QuickThornkit&) = delete;

    const std::string& path() const { return path_; }
    std::size_t answered() const { return counts_.get(&Counts::answered); }
    std::size_t peak_open() const { return counts_.get(&Counts::peak_open); }
    // Whether a check of an entry with this key was asked for.
    bool asked_about(const std::string& key) const {
        return counts_.read([&](const Counts& counts) { return counts.keys.count(key) != 0; });
    }
    // Waits until every one of `keys` was asked about; false when `timeout` passed first.
    bool wait_for_keys(const std::vector<std::string>& keys, std::chrono::milliseconds timeout) {
        return counts_.wait_until(
            [&](const Counts& counts) {
                return std::all_of(keys.begin(), keys.end(),
                                   [&](const std::string& key) { return counts.keys.count(key); });
            },
            timeout);
    }

private:
    struct Counts {
        std::size_t answered = 0;
        std::size_t peak_open = 0;
        std::set<std::string> keys;
    };
    struct Connection {
        int fd;
        std::string request;
    };

    void serve() {
        std::vector<pollfd> fds;
        for (;;) {
            fds.assign({{loop_.wake_fd(), POLLIN, 0}, {listen_fd_, POLLIN, 0}});
            for (const Connection& connection : connections_) fds.push_back({connection.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents != 0) return;
            // The connections first: fds[2 + i] is connections_[i] until accepts append more.
            std::vector<Connection> open;
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                Connection& connection = connections_[i];
                if (fds[2 + i].revents == 0 || read_some(connection)) {
                    open.push_back(std::move(connection));
                } else {
                    finish(connection);
                }
            }
            connections_ = std::move(open);
            if (fds[1].revents != 0) accept_all();
        }
    }

    void accept_all() {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            connections_.push_back({fd, {}});
            counts_.change([&](Counts& counts) { counts.peak_open = std::max(counts.peak_open, connections_.size()); });
        }
    }

    // Reads what the client sent; false once it has ended its stream (or failed).
    static bool read_some(Connection& connection) {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                connection.request.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        }
    }

    // The request is whole: the reply (small enough for the socket's buffer) and the close.
    void finish(Connection& connection) {
        (void)!::send(connection.fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(connection.fd);
        std::string key;
        constexpr std::string_view kKey = R"("key":")";
        if (const auto at = connection.request.find(kKey); at != std::string::npos) {
            const auto start = at + kKey.size();
            key = connection.request.substr(start, connection.request.find('"', start) - start);
        }
        counts_.change([&](Counts& counts) {
            ++counts.answered;
            counts.keys.insert(std::move(key));
        });
    }

    std::string path_;
    std::string reply_;
    int listen_fd_ = -1;
    std::vector<Connection> connections_;  // the serving thread's own
    LoopThread loop_;

    Watched<Counts> counts_;
};

}  // namespace quillfern::testing
