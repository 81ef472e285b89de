// Observer lists and the handles that keep an observer registered. Dropping
// a Subscription removes its observer; a list that is gone first makes the
// handle inert. UI thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace ui {

class Subscription {
  public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
        if (auto c = std::exchange(cancel_, nullptr))
            c();
    }

  private:
    std::function<void()> cancel_;
};

template <typename... Args>
class ObserverList {
  public:
    Subscription add(std::function<void(Args...)> observer) {
        const std::uint64_t id = state_->next++;
        state_->observers.emplace_back(id, std::move(observer));
        return Subscription([weak = std::weak_ptr<State>(state_), id] {
            if (auto state = weak.lock()) {
                std::erase_if(state->observers,
                              [id](const auto& entry) { return entry.first == id; });
            }
        });
    }

    // Calls every observer; observers added or removed meanwhile take effect
    // from the next call. The list may be destroyed by an observer.
    void notify(Args... args) const {
        const std::shared_ptr<State> state = state_;
        const auto snapshot = state->observers;
        for (const auto& [id, observer] : snapshot) {
            const bool still_there =
                std::any_of(state->observers.begin(), state->observers.end(),
                            [id = id](const auto& e) { return e.first == id; });
            if (still_there)
                observer(args...);
        }
    }

    bool empty() const { return state_->observers.empty(); }

  private:
    struct State {
        std::uint64_t next = 1;
        std::vector<std::pair<std::uint64_t, std::function<void(Args...)>>> observers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ui
