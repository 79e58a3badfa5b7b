// A gate beside hostile peers: spreading every second and reached, as a peer reaches it,
// on its cross-gate port, under 1,024 descriptors.
#pragma once

#include <sys/resource.h>

#include <memory>
#include <utility>

#include "gate_process.hpp"

namespace quillfern::testing {

class HostileMesh : public SpreadingGateTest {
protected:
    std::unique_ptr<GateProcess> start(GateOptions options = {}) {
        options.limits = {{RLIMIT_NOFILE, 1024}};
        return SpreadingGateTest::start(std::move(options));
    }
};

}  // namespace quillfern::testing
