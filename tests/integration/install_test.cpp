// The server as an operator installs it: `cmake --install` of this build into a fresh
// prefix, then the installed program started, asked once over its socket and stopped the
// way a service manager stops it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "gate_process.hpp"

namespace quillfern::testing {
namespace {

namespace fs = std::filesystem;

// Every file under `root`, as paths relative to it.
std::set<std::string> files_under(const std::string& root) {
    std::set<std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_directory()) files.insert(fs::relative(item.path(), root).string());
    }
    return files;
}

TEST(Install, TheInstalledServerAnswersOnItsSocketAndStopsWithStatusZeroOnSigterm) {
    TempDir prefix;
    {
        // Only PATH is passed on: a DESTDIR of the caller's must not move the files elsewhere.
        const char* path = std::getenv("PATH");
        ServerProcess install({.args = {"--install", QUILLFERN_BUILD_DIR, "--prefix", prefix.path()},
                               .env = {{"PATH", path != nullptr ? path : "/usr/bin:/bin"}},
                               .program = QUILLFERN_CMAKE});
        ASSERT_EQ(install.wait_exit(std::chrono::seconds(60)), 0) << install.out() << install.err();
    }
    // The program and nothing else: no test, benchmark or library lands in a daemon's prefix.
    ASSERT_EQ(files_under(prefix.path()), std::set<std::string>{"bin/quillfern"});
    const std::string installed = prefix.file("bin/quillfern");
    ASSERT_EQ(::access(installed.c_str(), X_OK), 0);

    TempDir runtime;
    GateProcess server(runtime, {.id = "gate-installed", .program = installed});
    // The line comes once the socket listens and the stop signals are in hand.
    ASSERT_TRUE(server.wait_for_output("Listening on unix://" + server.main_socket() + " [G65 protocol negotiation]\n"))
        << server.out() << server.err();

    Client client = Client::unix_socket(server.main_socket());
    client.send(
        "PROTOCOLS: jsonrpc\n"
        R"({"jsonrpc":"2.0","id":1,"method":"health.liveness"})"
        "\n");
    client.shutdown_write();
    EXPECT_EQ(client.read_to_end(),
              "PROTOCOL: jsonrpc\n"
              R"({"id":1,"jsonrpc":"2.0","result":{"alive":true}})"
              "\n");
    EXPECT_TRUE(client.at_end());

    server.stop();
    EXPECT_EQ(server.err(), "");
}

}  // namespace
}  // namespace quillfern::testing
