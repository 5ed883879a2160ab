// A small asynchronous runtime: a fixed number of named worker threads running
// one Asio I/O context (I/O and timers). Work is posted to it; callers outside
// it may block on the futures that `spawn` returns.
#pragma once

#include <pthread.h>

#include <asio.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qvl {

class Runtime {
public:
    // Starts `threads` workers named "<name>-<i>" (names are cut to 15 bytes).
    Runtime(size_t threads, const std::string& name) : guard_(asio::make_work_guard(io_)) {
        workers_.reserve(threads);
        try {
            for (size_t i = 0; i < threads; ++i) {
                workers_.emplace_back([this] { io_.run(); });
                const std::string thread_name = (name + "-" + std::to_string(i)).substr(0, 15);
                pthread_setname_np(workers_.back().native_handle(), thread_name.c_str());
            }
        } catch (...) {
            // A worker that could not start: stop the ones that did before the
            // error leaves the constructor, or their std::thread would terminate.
            shutdown();
            throw;
        }
    }
    ~Runtime() { shutdown(); }

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::io_context::executor_type executor() { return io_.get_executor(); }
    size_t thread_count() const { return workers_.size(); }

    // True on one of this runtime's worker threads.
    bool in_worker_thread() const {
        for (const std::thread& t : workers_) {
            if (t.get_id() == std::this_thread::get_id()) return true;
        }
        return false;
    }

    template <class F>
    void post(F&& work) {
        asio::post(io_, std::forward<F>(work));
    }

    // Runs `work` on a worker; the future carries its result (or its exception).
    template <class F>
    auto spawn(F&& work) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        using R = std::invoke_result_t<std::decay_t<F>>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
        std::future<R> result = task->get_future();
        asio::post(io_, [task] { (*task)(); });
        return result;
    }

    // Stops the workers after the handlers that are running return; pending
    // work is dropped. Idempotent; must not be called from a worker thread.
    void shutdown() {
        guard_.reset();
        io_.stop();
        for (std::thread& t : workers_) {
            if (t.joinable()) t.join();
        }
        workers_.clear();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> workers_;
};

}  // namespace qvl
