// Test support: the thread that runs a fake's event loop. The loop watches `wake_fd()`, the
// read end of a pipe, beside its own descriptors and returns once it is readable; `stop()`
// writes that byte and joins. The owner stops the thread before it closes what the loop
// uses; the destructor stops it too and closes both ends of the pipe.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <utility>

namespace quillfern::testing {

class LoopThread {
public:
    LoopThread() {
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    }
    ~LoopThread() {
        stop();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Runs `loop` on the thread, once.
    template <typename Loop>
    void start(Loop loop) {
        thread_ = std::thread(std::move(loop));
    }
    // Tells the loop to return and waits until it has; nothing when it never started.
    void stop() {
        if (!thread_.joinable()) return;
        const char wake = 0;
        (void)!::write(wake_[1], &wake, 1);
        thread_.join();
    }
    // Readable once the loop is to return.
    int wake_fd() const { return wake_[0]; }

private:
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace quillfern::testing
