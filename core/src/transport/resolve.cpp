// "host:port" text to socket addresses. Host names go to getaddrinfo on a small pool of
// blocking threads, so a slow resolver never stalls the io threads.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "quillfern/text.hpp"
#include "quillfern/transport.hpp"
#include "sockets.hpp"

namespace quillfern::transport {

namespace {

using LookupResult = Expected<std::vector<SocketAddress>, IoError>;

// Lives for the whole process: a lookup still running at exit must not be joined from a
// static destructor.
asio::thread_pool& blocking_pool() {
    static auto* pool = new asio::thread_pool(4);
    return *pool;
}

LookupResult lookup_host_blocking(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status == EAI_SYSTEM) return unexpected(IoError::from_errno());
    if (status != 0) {
        return unexpected(IoError(IoErrorKind::Other,
                                  std::string("failed to lookup address information: ") + ::gai_strerror(status)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);

    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr) continue;
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in address{};
            std::memcpy(&address, entry->ai_addr, sizeof(address));
            address.sin_port = htons(port);
            addresses.emplace_back(&address, sizeof(address));
        } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 address{};
            std::memcpy(&address, entry->ai_addr, sizeof(address));
            address.sin6_port = htons(port);
            addresses.emplace_back(&address, sizeof(address));
        }
    }
    return addresses;
}

// A look-up that may outlive its caller's execution context.
class Abandonable {
public:
    virtual ~Abandonable() = default;
    // The caller's context is shutting down: its handler goes now, and no completion
    // touches the context again.
    virtual void abandon() noexcept = 0;
};

// The look-ups under way for one execution context. A look-up blocks on a thread of the
// pool, and its context may shut down meanwhile (a runtime torn down while a peer's name is
// looked up): at the shutdown each look-up gives up its caller's handler, and one that
// ends later finds nothing to complete. The context's scheduler shuts down after this
// service, so a completion already posted is destroyed with the scheduler's queue.
class LookupsUnderWay : public asio::execution_context::service {
public:
    using key_type = LookupsUnderWay;
    static inline asio::execution_context::id id;

    explicit LookupsUnderWay(asio::execution_context& context) : asio::execution_context::service(context) {}

    void add(std::weak_ptr<Abandonable> lookup) {
        std::lock_guard lock(mutex_);
        if (lookups_.size() >= prune_at_) {
            std::erase_if(lookups_, [](const std::weak_ptr<Abandonable>& one) { return one.expired(); });
            prune_at_ = std::max<std::size_t>(64, 2 * lookups_.size());
        }
        lookups_.push_back(std::move(lookup));
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<Abandonable>> lookups;
        {
            std::lock_guard lock(mutex_);
            lookups.swap(lookups_);
        }
        for (const auto& weak : lookups) {
            if (const auto lookup = weak.lock()) lookup->abandon();
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<Abandonable>> lookups_;
    std::size_t prune_at_ = 64;
};

// Runs the look-up on the blocking pool and completes on the caller's executor. A
// cancellation completes at once with "operation canceled"; the late look-up result is
// then dropped.
template <class Handler>
class PendingLookup : public Abandonable, public std::enable_shared_from_this<PendingLookup<Handler>> {
public:
    explicit PendingLookup(Handler handler)
        : work_(asio::make_work_guard(asio::get_associated_executor(handler))), handler_(std::move(handler)) {}

    void start(std::string host, std::uint16_t port) {
        asio::use_service<LookupsUnderWay>(asio::query(work_.get_executor(), asio::execution::context))
            .add(this->weak_from_this());
        auto slot = asio::get_associated_cancellation_slot(*handler_);
        if (slot.is_connected()) {
            slot.assign([weak = this->weak_from_this()](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto self = weak.lock()) {
                    self->complete(unexpected(IoError::from_os(ECANCELED)));
                }
            });
        }
        asio::post(blocking_pool(), [self = this->shared_from_this(), host = std::move(host), port] {
            self->complete(lookup_host_blocking(host, port));
        });
    }

    void abandon() noexcept override {
        std::lock_guard lock(mutex_);
        handler_.reset();
        work_.reset();
    }

private:
    // Called once from the pool and perhaps once from a cancellation; the first wins. The
    // context is touched under the mutex only, so its shutdown waits for a completion that
    // is posting to it.
    void complete(LookupResult result) {
        std::lock_guard lock(mutex_);
        if (!handler_) return;
        asio::post(work_.get_executor(), [handler = std::move(*handler_), result = std::move(result)]() mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            std::move(handler)(std::move(result));
        });
        handler_.reset();
        work_.reset();
    }

    asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
    std::mutex mutex_;
    std::optional<Handler> handler_;
};

asio::awaitable<LookupResult> lookup_host(std::string host, std::uint16_t port) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(LookupResult)>(
        [](auto handler, std::string host_text, std::uint16_t host_port) {
            auto pending = std::make_shared<PendingLookup<decltype(handler)>>(std::move(handler));
            pending->start(std::move(host_text), host_port);
        },
        asio::use_awaitable, std::move(host), port);
}

}  // namespace

asio::awaitable<Expected<std::vector<SocketAddress>, IoError>> resolve(std::string host_port) {
    if (auto literal = parse_socket_address_literal(host_port)) {
        co_return std::vector<SocketAddress>{*literal};
    }
    auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos) {
        co_return unexpected(IoError(IoErrorKind::InvalidInput, "invalid socket address"));
    }
    auto port = text::parse_u64(host_port.substr(colon + 1));
    if (!port || *port > 0xFFFF) {
        co_return unexpected(IoError(IoErrorKind::InvalidInput, "invalid port value"));
    }
    std::string host(host_port.substr(0, colon));
    if (host.find('\0') != std::string::npos) {
        co_return unexpected(IoError(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
    }
    co_return co_await lookup_host(std::move(host), static_cast<std::uint16_t>(*port));
}

}  // namespace quillfern::transport
