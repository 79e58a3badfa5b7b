// The process-wide bound on thornKit checks, and the look for thornKit's socket, made at
// most once a second.
#include <chrono>

#include "quillfern/mesh.hpp"
#include "quillfern/paths.hpp"
#include "thornkit_checks.hpp"

namespace quillfern::mesh {

namespace {

constexpr auto kThornkitLookInterval = std::chrono::seconds(1);

}  // namespace

AsyncSemaphore& thornkit_checks() {
    // Never destroyed: tasks on every worker may hold a check until the very end.
    static AsyncSemaphore* const checks = new AsyncSemaphore(kMaxThornkitChecks);
    return *checks;
}

bool thornkit_present() { return paths::exists(paths::thornkit_socket_path()); }

bool ThornkitLookup::present() {
    if (looked_ && ++asked_ < 64) return present_;
    asked_ = 0;
    const auto now = std::chrono::steady_clock::now();
    if (!looked_ || now - *looked_ >= kThornkitLookInterval) {
        present_ = thornkit_present();
        looked_ = now;
    }
    return present_;
}

}  // namespace quillfern::mesh
