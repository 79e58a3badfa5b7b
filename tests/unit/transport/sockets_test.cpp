// Bind and connect on real Unix-domain and TCP sockets. The server side of a connection is
// taken by a plain accept here; the server's own accept path has tests of its own.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "accept_one.hpp"
#include "loopback_listener.hpp"
#include "quillfern/transport.hpp"
#include "run_task.hpp"
#include "sockets.hpp"
#include "temp_dir.hpp"

namespace quillfern::transport {
namespace {

using namespace std::string_literals;
using ::quillfern::testing::accept_one;
namespace fs = std::filesystem;

// Completion handler for co_spawn. If the spawned coroutine ended by throwing, the exception is
// rethrown out of the context's run, so the test sees it instead of losing it. A null pointer
// means the coroutine finished normally.
void rethrow(std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
}

// Runs `task`, and whatever else the context holds, to the end.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
    // Because the context runs until idle, a coroutine spawned on io earlier, such as a pending
    // accept, also completes before this returns. The EachFamily tests depend on that.
    return ::quillfern::testing::run_task(io, std::move(task), ::quillfern::testing::RunUntil::Idle);
}

// asio opens its reactor's descriptors with the first socket it registers; do that
// before counting so that only the operation under test shows.
void start_reactor(asio::io_context& io) {
    // The stream is destroyed when the function returns and closes its own descriptor, so only the
    // reactor's descriptors stay open for later counts.
    TransportStream warm(io);
    warm.open(asio::generic::stream_protocol(AF_UNIX, 0));
}

// Lists /proc/self/fd, which is Linux-specific. Any descriptor the listing itself holds open shows
// up in every count alike, so only differences between two counts are meaningful.
std::size_t open_descriptor_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// F_GETFD reads descriptor flags such as FD_CLOEXEC, and F_GETFL reads file status flags such as
// O_NONBLOCK. The two live in different flag sets and need different helpers.
bool has_fd_flag(int fd, int flag) { return (::fcntl(fd, F_GETFD) & flag) != 0; }
bool has_status_flag(int fd, int flag) { return (::fcntl(fd, F_GETFL) & flag) != 0; }

// The port is stored in network byte order, and ntohs turns it into host order. Any family other
// than AF_INET6 is read as an IPv4 address.
std::uint16_t local_port(const TransportListener& listener) {
    auto address = listener.local_endpoint();
    if (address.data()->sa_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address.data())->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(address.data())->sin_port);
}

// Sends a few bytes each way over a connected pair.
void expect_bytes_flow(TransportStream& client, TransportStream& server) {
    // Writes exactly 4 bytes, leaving off the literal's terminating NUL. asio::read fills the
    // whole buffer, so each read waits until all 4 bytes have arrived.
    asio::write(client, asio::buffer("ping", 4));
    std::string received(4, '\0');
    asio::read(server, asio::buffer(received));
    EXPECT_EQ(received, "ping");
    asio::write(server, asio::buffer("pong", 4));
    // The buffer is reused for the reply; it is already 4 bytes long.
    asio::read(client, asio::buffer(received));
    EXPECT_EQ(received, "pong");
}

// A Unix socket file with nothing listening on it, as a crashed earlier run leaves it.
void make_stale_socket_file(const std::string& path) {
    // A bind alone creates the socket file. Closing without listen or unlink leaves the file with
    // nothing behind it, so a connect to it gets ECONNREFUSED.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must keep room for a terminating NUL. copy writes none, so the zero-initialised
    // address supplies it. The ASSERTs here only return from this helper, so callers check the
    // result again afterwards.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << errno;
    ::close(fd);
}

// lstat rather than stat, so a symlink at the path counts as not a socket even when it points at
// one.
bool is_socket_file(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Checks both the kind and the exact text. OS errors read as the system's message followed by "(os
// error N)".
void expect_error(const IoError& error, IoErrorKind kind, const std::string& message) {
    EXPECT_EQ(error.kind(), kind);
    EXPECT_EQ(error.message(), message);
}

// A short temporary directory (socket paths are limited to 107 bytes) and an io_context.
class SocketTest : public ::testing::Test {
protected:
    // A path in the temporary directory exactly `length` bytes long.
    std::string path_of_length(std::size_t length) const {
        // For example, a 20-byte dir gives a 21-byte prefix, then 86 's' characters make 107.
        // `length` must be at least the prefix size, or the unsigned subtraction wraps.
        std::string prefix = dir + "/";
        return prefix + std::string(length - prefix.size(), 's');
    }

    // A bind at `path` fails as a taken address, and leaves no descriptor of its own open.
    void expect_bind_refused_as_taken(const std::string& path) {
        // The reactor is warmed first so that its descriptors are already in the "before" count.
        start_reactor(io);
        const auto descriptors_before = open_descriptor_count();
        auto refused = run_on(io, TransportEndpoint(Uds{path}).bind());
        ASSERT_FALSE(refused.has_value());
        expect_error(refused.error(), IoErrorKind::Os, "Address already in use (os error 98)");
        EXPECT_EQ(refused.error().os_code(), EADDRINUSE);
        // Equal counts mean the refused bind closed every socket it opened, including any it used
        // to look at the path.
        EXPECT_EQ(open_descriptor_count(), descriptors_before);
    }

    // The client `connecting` gives is accepted on `listener`, and bytes flow both ways.
    void expect_served(TransportListener& listener, asio::awaitable<Expected<TransportStream, IoError>> connecting) {
        // The connect runs to completion before any accept. The kernel queues the finished
        // connection in the listener's backlog, so the accept that follows finds it there.
        auto client = run_on(io, std::move(connecting));
        ASSERT_TRUE(client.has_value()) << client.error().message();
        auto server = run_on(io, accept_one(listener));
        ASSERT_TRUE(server.has_value()) << server.error().message();
        expect_bytes_flow(*client, *server);
    }

    ::quillfern::testing::TempDir temp_dir;
    // Members are initialised in declaration order, so temp_dir exists before dir copies its path.
    // Moving dir above temp_dir would read an unconstructed object.
    std::string dir = temp_dir.path();
    // Members are destroyed in reverse order: io goes first and temp_dir last, so the directory is
    // removed only after the context is gone.
    asio::io_context io;
};

// ---------------------------------------------------------------------------------------
// Unix-domain bind

using UnixBind = SocketTest;

TEST_F(UnixBind, CreatesTheMissingDirectoryChainWithUmaskedMode) {
    std::string path = dir + "/a/b/c/q.sock";
    // umask 027 makes the test expect each new directory to carry mode 0750. The old umask is
    // restored at once so it does not reach later tests.
    mode_t previous = ::umask(027);
    auto listener = run_on(io, TransportEndpoint(Uds{path}).bind());
    ::umask(previous);
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    for (const auto* sub : {"/a", "/a/b", "/a/b/c"}) {
        struct stat info {};
        ASSERT_EQ(::stat((dir + sub).c_str(), &info), 0) << sub;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << sub;
        // Masking with 07777 keeps the permission bits together with setuid, setgid and sticky,
        // and drops the file type bits.
        EXPECT_EQ(info.st_mode & 07777, 0750u) << sub;
    }
    EXPECT_TRUE(is_socket_file(path));
}

TEST_F(UnixBind, ToleratesRepeatedAndTrailingSeparatorsInTheDirectoryPart) {
    // Empty components and "." components must add no directories, so the socket ends up at
    // dir/x/y/q.sock.
    std::string path = dir + "//x/./y//q.sock";
    auto listener = run_on(io, TransportEndpoint(Uds{path}).bind());
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    EXPECT_TRUE(is_socket_file(dir + "/x/y/q.sock"));
}

TEST_F(UnixBind, ReplacesAStaleSocketFileAndServesOnIt) {
    std::string path = dir + "/q.sock";
    // Nothing listens on this file, so the bind has to replace it instead of failing with
    // EADDRINUSE.
    make_stale_socket_file(path);
    ASSERT_TRUE(is_socket_file(path));

    TransportEndpoint endpoint(Uds{path});
    auto listener = run_on(io, endpoint.bind());
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    // Reaching the listener through the replaced file shows that the new socket is the one clients
    // find.
    expect_served(*listener, endpoint.connect());
}

// A listener of another process on the path, as a raw descriptor with the given backlog.
int listen_raw(const std::string& path, int backlog) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    // listen runs only if bind succeeded. On either failure the socket is closed and -1 is
    // returned.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A datagram socket of another process bound at the path.
int bind_datagram(const std::string& path) {
    // Bound but never listening, the datagram socket still owns the path as a socket file.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connects until the listener's backlog takes no more; the connections stay open.
std::vector<int> fill_backlog(const std::string& path) {
    std::vector<int> queued;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    // Each connect is nonblocking, so once the backlog is full a connect fails at once instead of
    // waiting, and the loop stops. 64 caps the number of attempts.
    for (int i = 0; i < 64; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    return queued;
}

// Parameter of UnixBindBesideLiveListener. `name` becomes the test-name suffix through the lambda
// passed to INSTANTIATE_TEST_SUITE_P.
struct LiveListenerCase {
    std::string name;
    int backlog;
    bool full;  // the backlog is filled before the second bind
};

class UnixBindBesideLiveListener : public SocketTest, public ::testing::WithParamInterface<LiveListenerCase> {};

TEST_P(UnixBindBesideLiveListener, LeavesItsSocketAndFailsAsATakenAddress) {
    const LiveListenerCase& c = GetParam();
    std::string path = dir + "/q.sock";
    // A raw listening descriptor stands for another process holding the path. The bind under test
    // must find it alive and leave it alone.
    int live = listen_raw(path, c.backlog);
    ASSERT_GE(live, 0) << errno;
    std::vector<int> queued;
    if (c.full) {
        queued = fill_backlog(path);
        // With the backlog full, a connect to the path cannot reach the listener. The bind must
        // still report the address as taken rather than treat the file as stale.
        ASSERT_FALSE(queued.empty());
    }
    // The helper's ASSERTs only leave the helper, so ASSERT_NO_FATAL_FAILURE is what stops this
    // test when one of them fails.
    ASSERT_NO_FATAL_FAILURE(expect_bind_refused_as_taken(path));
    // The file is still the live listener's: whatever it queued is still there, and a new
    // client still reaches it once there is room.
    for (int fd : queued) {
        int accepted = ::accept(live, nullptr, nullptr);
        EXPECT_GE(accepted, 0);
        ::close(accepted);
        ::close(fd);
    }
    // This connect succeeding shows the path still leads to the live listener.
    auto client = run_on(io, TransportEndpoint(Uds{path}).connect());
    ASSERT_TRUE(client.has_value()) << client.error().message();
    // The single byte lets the loop below tell this connection apart from any byte-less one queued
    // ahead of it.
    asio::write(*client, asio::buffer("x", 1));
    // Wraps the live descriptor so that the same accept_one helper can take connections from it.
    TransportListener listener(io, asio::generic::stream_protocol(AF_UNIX, 0), live);
    // The probe of the refused bind may stand before the client in the queue: it was
    // closed at once and carries no byte.
    for (;;) {
        auto server = run_on(io, accept_one(listener));
        ASSERT_TRUE(server.has_value()) << server.error().message();
        char byte = 0;
        std::error_code ec;
        // read_some returns once a byte or the end of stream arrives. On eof the accepted
        // connection was the closed probe, so the loop accepts the next one.
        server->read_some(asio::buffer(&byte, 1), ec);
        if (!ec) {
            EXPECT_EQ(byte, 'x');
            break;
        }
        EXPECT_EQ(ec, asio::error::eof);
    }
}

TEST_F(UnixBind, LeavesALiveSocketOfAnotherType) {
    std::string path = dir + "/q.sock";
    // The path is held by a live datagram socket. A stream bind at the same path must not unlink
    // it.
    int live = bind_datagram(path);
    ASSERT_GE(live, 0) << errno;
    auto second = run_on(io, TransportEndpoint(Uds{path}).bind());
    ASSERT_FALSE(second.has_value());
    expect_error(second.error(), IoErrorKind::Os, "Address already in use (os error 98)");
    EXPECT_TRUE(is_socket_file(path));
    ::close(live);
}

// The idle case listens with SOMAXCONN. The full case listens with backlog 0 and then fills that
// backlog before the bind.
INSTANTIATE_TEST_SUITE_P(Listeners, UnixBindBesideLiveListener,
                         ::testing::Values(LiveListenerCase{"Idle", SOMAXCONN, false},
                                           LiveListenerCase{"WithAFullBacklog", 0, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(UnixBind, ReplacesTheSocketOfAListenerThatHasClosed) {
    std::string path = dir + "/q.sock";
    TransportEndpoint endpoint(Uds{path});
    {
        // The first listener is destroyed at the closing brace but leaves its socket file behind.
        // The second bind therefore meets a stale file left by the same endpoint.
        auto first = run_on(io, endpoint.bind());
        ASSERT_TRUE(first.has_value()) << first.error().message();
    }
    ASSERT_TRUE(is_socket_file(path));
    auto second = run_on(io, endpoint.bind());
    ASSERT_TRUE(second.has_value()) << second.error().message();
    expect_served(*second, endpoint.connect());
}

// `make` gets dir as well as path so a case can create a second object next to the path. `type` is
// compared against the S_IFMT bits that lstat reports.
struct ForeignFileCase {
    std::string name;
    // Creates something that is not a socket at the path.
    std::function<void(const std::string& dir, const std::string& path)> make;
    mode_t type;  // S_IFREG, S_IFDIR, S_IFLNK
};

class UnixBindBesideForeignFile : public SocketTest, public ::testing::WithParamInterface<ForeignFileCase> {};

TEST_P(UnixBindBesideForeignFile, LeavesTheFileAloneAndFailsWithTheSystemError) {
    std::string path = dir + "/q.sock";
    GetParam().make(dir, path);
    ASSERT_NO_FATAL_FAILURE(expect_bind_refused_as_taken(path));
    struct stat info {};
    // lstat reports a symlink as itself, which confirms the link was neither followed nor
    // replaced.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & S_IFMT, GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnixBindBesideForeignFile,
    ::testing::Values(
        ForeignFileCase{"RegularFile",
                        [](const std::string&, const std::string& path) { std::ofstream(path) << "user data"; },
                        S_IFREG},
        ForeignFileCase{"Directory", [](const std::string&, const std::string& path) { fs::create_directory(path); },
                        S_IFDIR},
        ForeignFileCase{
            "DanglingSymlink",
            [](const std::string& dir, const std::string& path) { fs::create_symlink(dir + "/nowhere", path); },
            S_IFLNK},
        // The link is not followed: neither it nor the socket it names goes.
        ForeignFileCase{"SymlinkToASocket",
                        [](const std::string& dir, const std::string& path) {
                            // A socket file with nothing listening: the kind of file the bind
                            // would replace if it followed the link.
                            make_stale_socket_file(dir + "/target.sock");
                            fs::create_symlink(dir + "/target.sock", path);
                        },
                        S_IFLNK}),
    [](const auto& info) { return info.param.name; });

TEST_F(UnixBind, KeepsTheContentOfARegularFileAtThePath) {
    std::string path = dir + "/q.sock";
    // Only the failure is checked here. The point is that the content survives unchanged rather
    // than being truncated or replaced.
    std::ofstream(path) << "user data";
    auto listener = run_on(io, TransportEndpoint(Uds{path}).bind());
    ASSERT_FALSE(listener.has_value());
    std::ifstream file(path);
    // The extra parentheses around the first iterator stop the line from parsing as a function
    // declaration.
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "user data");
}

TEST_F(UnixBind, FailsWhenAnAncestorIsARegularFile) {
    std::ofstream(dir + "/plain") << "x";
    // Creating "plain/sub" meets a regular file as a path component, so the system reports
    // ENOTDIR.
    auto listener = run_on(io, TransportEndpoint(Uds{dir + "/plain/sub/q.sock"}).bind());
    ASSERT_FALSE(listener.has_value());
    expect_error(listener.error(), IoErrorKind::Os, "Not a directory (os error 20)");
}

TEST_F(UnixBind, PathOf107BytesBindsAndConnects) {
    // 107 bytes plus the terminating NUL exactly fill the 108-byte sun_path.
    std::string path = path_of_length(107);
    TransportEndpoint endpoint(Uds{path});
    auto listener = run_on(io, endpoint.bind());
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    EXPECT_TRUE(is_socket_file(path));
    expect_served(*listener, endpoint.connect());
}

TEST_F(UnixBind, PathOf108BytesIsRefusedAfterTheDirectoriesWereMade) {
    // dir plus "/made/" takes dir.size()+6 bytes, and the name fills the rest up to 108. For
    // example, a 20-byte dir gives 26 + 82 bytes. That leaves no room for the NUL.
    std::string path = dir + "/made/" + std::string(108 - dir.size() - 6, 's');
    ASSERT_EQ(path.size(), 108u);
    TransportEndpoint endpoint(Uds{path});

    auto listener = run_on(io, endpoint.bind());
    ASSERT_FALSE(listener.has_value());
    expect_error(listener.error(), IoErrorKind::InvalidInput, "path must be shorter than SUN_LEN");
    // The missing directories are made before the length check rejects the path, and no socket
    // file is created.
    EXPECT_TRUE(fs::is_directory(dir + "/made"));
    EXPECT_FALSE(fs::exists(path));

    // connect rejects the same path with the same message.
    auto client = run_on(io, endpoint.connect());
    ASSERT_FALSE(client.has_value());
    expect_error(client.error(), IoErrorKind::InvalidInput, "path must be shorter than SUN_LEN");
}

TEST_F(UnixBind, NulByteInTheFileNameIsRefused) {
    // The `s` suffix keeps the embedded NUL. A plain const char* would end at it and shorten the
    // path to dir + "/q".
    std::string path = dir + "/q\0x.sock"s;
    TransportEndpoint endpoint(Uds{path});
    auto listener = run_on(io, endpoint.bind());
    ASSERT_FALSE(listener.has_value());
    expect_error(listener.error(), IoErrorKind::InvalidInput, "paths must not contain interior null bytes");
    // Nothing at all was created: no file and no directory.
    EXPECT_TRUE(fs::is_empty(dir));

    auto client = run_on(io, endpoint.connect());
    ASSERT_FALSE(client.has_value());
    expect_error(client.error(), IoErrorKind::InvalidInput, "paths must not contain interior null bytes");
}

TEST_F(UnixBind, NulByteInTheDirectoryPartFailsTheDirectoryCreation) {
    // Here the NUL sits in a directory component. The refusal comes from directory creation, with
    // its own message, and the later check shows no directory was made first.
    auto listener = run_on(io, TransportEndpoint(Uds{dir + "/d\0x/q.sock"s}).bind());
    ASSERT_FALSE(listener.has_value());
    expect_error(listener.error(), IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
    EXPECT_TRUE(fs::is_empty(dir));
}

// ---------------------------------------------------------------------------------------
// Unix-domain connect

using UnixConnect = SocketTest;

TEST_F(UnixConnect, MissingSocketFileGivesTheSystemErrorAndLeaksNothing) {
    start_reactor(io);
    // Counted after warming the reactor. An equal count afterwards means the failed connect closed
    // its socket.
    auto descriptors_before = open_descriptor_count();
    auto client = run_on(io, TransportEndpoint(Uds{dir + "/absent.sock"}).connect());
    ASSERT_FALSE(client.has_value());
    expect_error(client.error(), IoErrorKind::Os, "No such file or directory (os error 2)");
    EXPECT_EQ(client.error().os_code(), ENOENT);
    EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

TEST_F(UnixConnect, StaleSocketFileIsRefused) {
    std::string path = dir + "/q.sock";
    make_stale_socket_file(path);
    auto client = run_on(io, TransportEndpoint(Uds{path}).connect());
    ASSERT_FALSE(client.has_value());
    expect_error(client.error(), IoErrorKind::Os, "Connection refused (os error 111)");
}

// ---------------------------------------------------------------------------------------
// TCP

using TcpSockets = SocketTest;

// A bound TCP port with nothing listening on it: connections to it are refused.
struct ReservedPort : ::quillfern::testing::LoopbackListener {
    ReservedPort() : LoopbackListener(std::nullopt) {}
};

// Calls abort rather than a gtest assertion, because ASSERT_* cannot be used in a function that
// returns a value.
SocketAddress loopback_v4(std::uint16_t port) {
    auto address = parse_socket_address_literal("127.0.0.1:" + std::to_string(port));
    if (!address) std::abort();
    return *address;
}

TEST_F(TcpSockets, BindsWithAddressReuseAndAcceptsByLiteralAndByName) {
    // Port 0 lets the kernel choose a free port; local_port reads it back below.
    auto listener = run_on(io, TransportEndpoint(Tcp{"127.0.0.1", 0}).bind());
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    int reuse = 0;
    socklen_t length = sizeof(reuse);
    ASSERT_EQ(::getsockopt(listener->native_handle(), SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
    EXPECT_NE(reuse, 0);
    std::uint16_t port = local_port(*listener);
    ASSERT_NE(port, 0);

    // "localhost" goes through name lookup and must still reach this IPv4 listener. SCOPED_TRACE
    // labels any failure with the host.
    for (const auto* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        expect_served(*listener, TransportEndpoint(Tcp{host, port}).connect());
    }
}

TEST_F(TcpSockets, BareV6HostIsResolvedAndBound) {
    // Skips when the kernel cannot create IPv6 sockets at all. The probe socket exists only to
    // check that.
    if (int probe = ::socket(AF_INET6, SOCK_STREAM, 0); probe < 0) {
        GTEST_SKIP() << "no IPv6";
    } else {
        ::close(probe);
    }
    auto listener = run_on(io, TransportEndpoint(Tcp{"::1", 0}).bind());
    // EADDRNOTAVAIL means IPv6 works but ::1 is not configured, which is a second reason to skip.
    if (!listener && listener.error().os_code() == EADDRNOTAVAIL) GTEST_SKIP() << "no ::1";
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    EXPECT_EQ(listener->local_endpoint().data()->sa_family, AF_INET6);
    // The bare host "::1" binds. In the connect string, brackets separate the address from the
    // port.
    expect_served(*listener, connect_tcp("[::1]:" + std::to_string(local_port(*listener))));
}

TEST_F(TcpSockets, RefusedPortGivesTheSystemErrorAndLeaksNothing) {
    ReservedPort reserved;
    start_reactor(io);
    auto descriptors_before = open_descriptor_count();
    // The reserved port is bound but not listening, so the connect is refused. The descriptor
    // count shows the failed socket was closed.
    auto client = run_on(io, TransportEndpoint(Tcp{"127.0.0.1", reserved.port()}).connect());
    ASSERT_FALSE(client.has_value());
    expect_error(client.error(), IoErrorKind::Os, "Connection refused (os error 111)");
    EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

TEST_F(TcpSockets, PortInUseFailsTheBind) {
    auto first = run_on(io, bind_tcp("127.0.0.1:0"));
    ASSERT_TRUE(first.has_value());
    // SO_REUSEADDR on the first socket does not let a second socket bind a port that has a live
    // listener.
    auto second = run_on(io, bind_tcp("127.0.0.1:" + std::to_string(local_port(*first))));
    ASSERT_FALSE(second.has_value());
    expect_error(second.error(), IoErrorKind::Os, "Address already in use (os error 98)");
}

TEST_F(TcpSockets, FailedLookupIsReportedByBindAndConnect) {
    const std::string message = "failed to lookup address information: Name or service not known";
    // An empty host fails name lookup. Both bind and connect report the resolver's text with kind
    // Other.
    TransportEndpoint endpoint(Tcp{"", 7800});
    auto listener = run_on(io, endpoint.bind());
    ASSERT_FALSE(listener.has_value());
    expect_error(listener.error(), IoErrorKind::Other, message);
    auto client = run_on(io, endpoint.connect());
    ASSERT_FALSE(client.has_value());
    expect_error(client.error(), IoErrorKind::Other, message);
}

// ---------------------------------------------------------------------------------------
// Address lists: first success wins, else the last error

using AddressLists = SocketTest;

TEST_F(AddressLists, NoAddressesIsInvalidInput) {
    // listen_on_first returns directly, while connect_to_first is a coroutine run on the context.
    // Both treat an empty list as InvalidInput with the same message.
    auto listener = listen_on_first(io.get_executor(), {});
    ASSERT_FALSE(listener.has_value());
    expect_error(listener.error(), IoErrorKind::InvalidInput, "could not resolve to any address");
    auto client = run_on(io, connect_to_first({}));
    ASSERT_FALSE(client.has_value());
    expect_error(client.error(), IoErrorKind::InvalidInput, "could not resolve to any address");
}

TEST_F(AddressLists, ConnectReachesTheSecondAddressWhenTheFirstRefuses) {
    ReservedPort refused;
    auto listener = run_on(io, bind_tcp("127.0.0.1:0"));
    ASSERT_TRUE(listener.has_value());
    // The refusing address comes first, so success shows that the list moves on after a failure.
    std::vector<SocketAddress> addresses{loopback_v4(refused.port()), loopback_v4(local_port(*listener))};

    expect_served(*listener, connect_to_first(addresses));
}

TEST_F(AddressLists, ConnectGivesTheLastAddressError) {
    ReservedPort refused;
    auto missing = unix_socket_address(dir + "/absent.sock");
    ASSERT_TRUE(missing.has_value());
    const std::string refused_text = "Connection refused (os error 111)";
    const std::string missing_text = "No such file or directory (os error 2)";

    // The list mixes a Unix address and an IPv4 address. Across the two orders, the reported
    // message follows whichever address came last.
    std::vector<SocketAddress> refused_last{*missing, loopback_v4(refused.port())};
    auto client = run_on(io, connect_to_first(refused_last));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message(), refused_text);

    std::vector<SocketAddress> missing_last{loopback_v4(refused.port()), *missing};
    client = run_on(io, connect_to_first(missing_last));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message(), missing_text);
}

TEST_F(AddressLists, BindTakesTheFirstAddressThatBindsElseTheLastError) {
    auto taken = run_on(io, bind_tcp("127.0.0.1:0"));
    ASSERT_TRUE(taken.has_value());
    auto in_use = loopback_v4(local_port(*taken));
    auto no_such_dir = unix_socket_address(dir + "/absent/q.sock");
    ASSERT_TRUE(no_such_dir.has_value());

    // The taken port fails and port 0 binds a fresh port, so the resulting port differs from the
    // taken one.
    std::vector<SocketAddress> second_binds{in_use, loopback_v4(0)};
    auto listener = listen_on_first(io.get_executor(), second_binds);
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    EXPECT_NE(local_port(*listener), local_port(*taken));

    // Both lists fail, and only the error of the last address is reported.
    std::vector<SocketAddress> all_fail{in_use, *no_such_dir};
    auto failed = listen_on_first(io.get_executor(), all_fail);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "No such file or directory (os error 2)");

    std::vector<SocketAddress> all_fail_reversed{*no_such_dir, in_use};
    failed = listen_on_first(io.get_executor(), all_fail_reversed);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "Address already in use (os error 98)");
}

// ---------------------------------------------------------------------------------------
// Mesh relay endpoints

TEST(MeshRelayEndpoint, CanNeitherBeBoundNorConnectedAndOpensNoSocket) {
    asio::io_context io;
    TransportEndpoint endpoint(MeshRelay{"gate-7", "gossip"});
    // The reactor is not warmed here. Since no socket should be opened at all, the count must not
    // grow by even the reactor's descriptors.
    auto descriptors_before = open_descriptor_count();

    auto listener = run_on(io, endpoint.bind());
    ASSERT_FALSE(listener.has_value());
    expect_error(listener.error(), IoErrorKind::Unsupported, "mesh relay cannot be bound — register with reedHorn");

    auto client = run_on(io, endpoint.connect());
    ASSERT_FALSE(client.has_value());
    expect_error(client.error(), IoErrorKind::Unsupported, "mesh relay requires reedHorn routing");

    EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

// ---------------------------------------------------------------------------------------
// Connected pairs, for both families

struct FamilyCase {
    std::string name;
    // The endpoint to bind, given the temporary directory.
    std::function<TransportEndpoint(const std::string& dir)> bind_endpoint;
    // The endpoint to connect to, given the temporary directory and the bound listener.
    std::function<TransportEndpoint(const std::string& dir, const TransportListener&)> connect_endpoint;
};

class EachFamily : public SocketTest, public ::testing::WithParamInterface<FamilyCase> {
protected:
    // Every call binds a new listener from the case's endpoint.
    Expected<TransportListener, IoError> bind_listener() { return run_on(io, GetParam().bind_endpoint(dir).bind()); }
};

TEST_P(EachFamily, ListenerAndConnectedSocketAreCloseOnExecAndNonBlocking) {
    auto listener = bind_listener();
    ASSERT_TRUE(listener.has_value()) << listener.error().message();

    std::optional<Expected<TransportStream, IoError>> server;
    // Spawning the accept first lets it and the connect progress in the same run. run_on runs
    // until idle, so `server` is filled by the time the connect returns.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { server.emplace(co_await accept_one(*listener)); }, rethrow);
    auto client = run_on(io, GetParam().connect_endpoint(dir, *listener).connect());
    ASSERT_TRUE(client.has_value()) << client.error().message();
    ASSERT_TRUE(server.has_value());
    ASSERT_TRUE(server->has_value()) << server->error().message();

    for (auto [what, fd] :
         {std::pair{"listener", listener->native_handle()}, std::pair{"connected", client->native_handle()}}) {
        EXPECT_TRUE(has_fd_flag(fd, FD_CLOEXEC)) << what;
        EXPECT_TRUE(has_status_flag(fd, O_NONBLOCK)) << what;
    }
    EXPECT_EQ((*server)->local_endpoint().data()->sa_family, listener->local_endpoint().data()->sa_family);
    expect_bytes_flow(*client, **server);
}

// What the far end of a connection did, as peer_end sees it without
// reading: an end is seen even behind bytes not read yet, and a Unix socket tells a
// half-close from a close where TCP can't.
TEST_P(EachFamily, PeerEndIsSeenWithoutReading) {
    auto listener = bind_listener();
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    // What happens after the connection is set up. In ClosedHere the server closes its own end;
    // every other value is something the client does.
    enum class Then { Nothing, Bytes, ShutdownSend, Close, BytesThenClose, Reset, ClosedHere };
    struct Case {
        const char* name;
        Then then;
        bool ended;
        // `ended` says whether peer_end must report anything other than Open. on_unix and on_tcp
        // give the exact value expected for each family.
        PeerEnd on_unix, on_tcp;
    };
    using enum PeerEnd;
    for (const Case& c :
         {Case{"Nothing", Then::Nothing, false, Open, Open}, Case{"Bytes", Then::Bytes, false, Open, Open},
          Case{"ShutdownSend", Then::ShutdownSend, true, SendingShut, Ended},
          Case{"Close", Then::Close, true, Gone, Ended},
          Case{"BytesThenClose", Then::BytesThenClose, true, Gone, Ended}, Case{"Reset", Then::Reset, true, Gone, Gone},
          Case{"ClosedHere", Then::ClosedHere, true, Gone, Gone}}) {
        SCOPED_TRACE(c.name);
        std::optional<Expected<TransportStream, IoError>> server;
        // Each case gets a fresh connection on the same listener, accepted just as in the test
        // above.
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { server.emplace(co_await accept_one(*listener)); }, rethrow);
        auto client = run_on(io, GetParam().connect_endpoint(dir, *listener).connect());
        ASSERT_TRUE(client.has_value()) << client.error().message();
        ASSERT_TRUE(server.has_value() && server->has_value());
        TransportStream& stream = **server;
        EXPECT_EQ(peer_end(stream), PeerEnd::Open);
        switch (c.then) {
            case Then::Nothing: break;
            case Then::Bytes: asio::write(*client, asio::buffer("x", 1)); break;
            // A half-close: the client stops sending but can still receive.
            case Then::ShutdownSend: client->shutdown(asio::socket_base::shutdown_send); break;
            case Then::Close: client->close(); break;
            case Then::BytesThenClose:
                asio::write(*client, asio::buffer("x", 1));
                client->close();
                break;
            case Then::Reset:
                // Linger on with a zero timeout makes close abort the connection. On TCP that
                // sends a reset instead of an orderly close.
                client->set_option(asio::socket_base::linger(true, 0));
                client->close();
                break;
            // peer_end is asked about a stream that is closed on this side, and must report Gone
            // for both families.
            case Then::ClosedHere: stream.close(); break;
        }
        if (c.then != Then::Nothing && c.then != Then::ClosedHere) {
            // Waits for what the client did to arrive (no bytes are read).
            pollfd arrival{stream.native_handle(), static_cast<short>(c.ended ? POLLRDHUP : POLLIN), 0};
            // The timeout is 10 seconds. A result of 1 means the awaited event arrived on the
            // single descriptor.
            ASSERT_EQ(::poll(&arrival, 1, 10'000), 1);
        }
        EXPECT_EQ(peer_end(stream) != PeerEnd::Open, c.ended);
        // The expected value is chosen by the parameter's name, so a family renamed in the
        // instantiation would be checked against the TCP column.
        EXPECT_EQ(peer_end(stream), std::string(GetParam().name) == "Unix" ? c.on_unix : c.on_tcp);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Families, EachFamily,
    ::testing::Values(FamilyCase{"Unix", [](const std::string& dir) { return TransportEndpoint(Uds{dir + "/q.sock"}); },
                                 [](const std::string& dir, const TransportListener&) {
                                     return TransportEndpoint(Uds{dir + "/q.sock"});
                                 }},
                      FamilyCase{"Tcp",
                                 [](const std::string&) {
                                     // TCP binds port 0 and connects to whatever port the listener
                                     // was given.
                                     return TransportEndpoint(Tcp{"127.0.0.1", 0});
                                 },
                                 [](const std::string&, const TransportListener& listener) {
                                     return TransportEndpoint(Tcp{"127.0.0.1", local_port(listener)});
                                 }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillfern::transport
