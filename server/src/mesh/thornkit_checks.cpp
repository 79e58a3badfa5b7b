// The process-wide bound on thornKit checks: a few checks in flight, a bounded number of
// batches waiting for them, the waiting entries served in turn whatever thread they run
// on; and the look for thornKit's socket, made at most once a second.
#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "quillfern/mesh.hpp"
#include "quillfern/paths.hpp"
#include "thornkit_checks.hpp"

namespace quillfern::mesh {

namespace {

constexpr auto kThornkitLookInterval = std::chrono::seconds(1);

}  // namespace

CheckBound::CheckBound(std::size_t checks, std::size_t batches) noexcept
    : checks_(std::max<std::size_t>(checks, 1)), batches_(std::max<std::size_t>(batches, 1)) {}

std::optional<CheckBound::Batch> CheckBound::join() {
    std::optional<AsyncSemaphore::Units> place = batches_.try_acquire(1);
    if (!place) return std::nullopt;
    return Batch(checks_, std::move(*place));
}

asio::awaitable<CheckBound::Check> CheckBound::Batch::check() {
    // Nothing cancels this wait: a batch's task leaves it only by being destroyed.
    Expected<Check, std::error_code> check = co_await checks_->acquire(1);
    if (!check) throw std::system_error(check.error());
    co_return std::move(*check);
}

CheckBound& thornkit_checks() {
    // Never destroyed: tasks on every worker may hold a place until the very end.
    static CheckBound* const bound = new CheckBound(kMaxThornkitChecks, kMaxCheckedBatches);
    return *bound;
}

bool ThornkitLookup::present() {
    if (looked_ && ++asked_ < 64) return present_;
    asked_ = 0;
    const auto now = std::chrono::steady_clock::now();
    if (!looked_ || now - *looked_ >= kThornkitLookInterval) {
        present_ = paths::exists(paths::thornkit_socket_path());
        looked_ = now;
    }
    return present_;
}

}  // namespace quillfern::mesh
