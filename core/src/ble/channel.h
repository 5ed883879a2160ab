// An unbounded in-process channel with one sender and one receiver. The
// receiver can wait on a blocking thread (with or without a time limit) or ask
// for the next item asynchronously on an Asio executor. Dropping the sender
// closes the channel once its items are taken; dropping the receiver makes
// further sends fail.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qvl::ble {

enum class ReceiveStatus { item, timed_out, closed };

template <class T>
struct Received {
    ReceiveStatus status;
    std::optional<T> item;
};

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    bool sender_open = true;
    bool receiver_open = true;
    int blocked_receivers = 0;  // receivers waiting on `ready`
    // A pending asynchronous receive: handed the next item, or nothing once closed.
    std::function<void(std::optional<T>)> waiter;
    std::optional<asio::any_io_executor> waiter_executor;
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { close(); }

    // False when the receiver is gone (or the sender was closed).
    bool send(T item) {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_open) return false;
        if (state_->waiter) {
            auto waiter = std::exchange(state_->waiter, nullptr);
            auto executor = *std::exchange(state_->waiter_executor, std::nullopt);
            lock.unlock();
            asio::post(executor, [waiter = std::move(waiter), item = std::move(item)]() mutable {
                waiter(std::move(item));
            });
            return true;
        }
        state_->items.push_back(std::move(item));
        const bool wake = state_->blocked_receivers > 0;
        lock.unlock();
        if (wake) state_->ready.notify_one();
        return true;
    }

    // Sends several items under one lock; false when the receiver is gone.
    bool send_all(std::vector<T> items) {
        if (items.empty()) return state_ != nullptr;
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_open) return false;
        auto first = items.begin();
        std::function<void(std::optional<T>)> waiter;
        std::optional<asio::any_io_executor> executor;
        if (state_->waiter) {
            waiter = std::exchange(state_->waiter, nullptr);
            executor = std::exchange(state_->waiter_executor, std::nullopt);
            ++first;
        }
        std::move(first, items.end(), std::back_inserter(state_->items));
        const bool wake = state_->blocked_receivers > 0;
        lock.unlock();
        if (wake) state_->ready.notify_one();
        if (waiter) {
            asio::post(*executor,
                       [waiter = std::move(waiter), item = std::move(items.front())]() mutable {
                           waiter(std::move(item));
                       });
        }
        return true;
    }

    void close() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        state_->sender_open = false;
        auto waiter = std::exchange(state_->waiter, nullptr);
        auto executor = std::exchange(state_->waiter_executor, std::nullopt);
        lock.unlock();
        state_->ready.notify_all();
        if (waiter) asio::post(*executor, [waiter = std::move(waiter)] { waiter(std::nullopt); });
        state_.reset();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // Waits for the next item: without limit when `timeout` is empty, else at
    // most that long (zero: not at all).
    Received<T> receive(std::optional<std::chrono::milliseconds> timeout) {
        if (!state_) return {ReceiveStatus::closed, std::nullopt};
        std::unique_lock lock(state_->mutex);
        auto has_news = [this] { return !state_->items.empty() || !state_->sender_open; };
        ++state_->blocked_receivers;
        bool arrived = true;
        if (!timeout) {
            state_->ready.wait(lock, has_news);
        } else {
            arrived = state_->ready.wait_for(lock, *timeout, has_news);
        }
        --state_->blocked_receivers;
        if (!arrived) return {ReceiveStatus::timed_out, std::nullopt};
        return take_locked();
    }

    // Every item waiting now, oldest first.
    std::deque<T> drain() {
        std::deque<T> waiting;
        if (!state_) return waiting;
        std::lock_guard lock(state_->mutex);
        waiting.swap(state_->items);
        return waiting;
    }

    // Calls `handler` on `executor` with the next item, or with nothing once the
    // channel is closed and empty. One asynchronous receive at a time.
    void async_receive(asio::any_io_executor executor,
                       std::function<void(std::optional<T>)> handler) {
        std::unique_lock lock(state_->mutex);
        if (state_->items.empty() && state_->sender_open) {
            state_->waiter = std::move(handler);
            state_->waiter_executor = std::move(executor);
            return;
        }
        std::optional<T> item = take_locked().item;
        lock.unlock();
        asio::post(executor, [handler = std::move(handler), item = std::move(item)]() mutable {
            handler(std::move(item));
        });
    }

private:
    Received<T> take_locked() {
        if (state_->items.empty()) return {ReceiveStatus::closed, std::nullopt};
        Received<T> received{ReceiveStatus::item, std::move(state_->items.front())};
        state_->items.pop_front();
        return received;
    }

    void release() {
        if (!state_) return;
        std::function<void(std::optional<T>)> waiter;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_open = false;
            state_->items.clear();
            waiter = std::exchange(state_->waiter, nullptr);
            state_->waiter_executor.reset();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qvl::ble
