// What a task can wait for, and select over several such waits.
//
// Every wait a task does on this runtime (a channel receive, a watch change,
// a timer tick, a sleep, a blocking job, a task's end, a lock) is a
// `rt::Wait<Out>`. A Wait is used in one of two ways:
//
//     auto message = co_await commands.recv();                   // alone
//     auto event = co_await rt::select(commands.recv(), timer.tick());  // raced
//
// Alone it is an ordinary awaitable. In `select` only the branch that wins
// takes its event: a receive that loses keeps its message in the channel, a
// tick that loses stays due, a lock that loses is never taken. `select` looks
// at the branches starting at a random one on every wait, so a busy source
// cannot starve the others; `select_biased` always looks in the order given
// (the host worker looks at its priority queue first). Both name their
// arms: the caller gives a small struct with one `std::optional` per branch,
// in the order of the branches, each holding that branch's value, and gets
// it back with only the winner's arm set:
//
//     struct Woke {
//         std::optional<bool> wanted;        // wanted.changed()
//         std::optional<rt::MonoTime> tick;  // timer.tick()
//     };
//     for (;;) {
//         auto woke = co_await rt::select<Woke>(wanted.changed(), timer.tick());
//         if (woke.wanted) {
//             if (!*woke.wanted) co_return;  // the sender is gone
//             continue;
//         }
//         // The job owns what it touches: it runs on even when this task
//         // is aborted while it waits (see runtime.hpp).
//         auto job = [tracker] { tracker->tick(); };
//         co_await rt::spawn_blocking(std::move(job));
//     }
//
// Without a struct they return a `std::variant` whose index is the winning
// branch; the runtime builds `timeout` on that form, and tasks read their
// wakes by name.
//
// Threads: a Wait is created, awaited and dropped by one task. The sources
// behind it (channels, timers, the blocking pool) wake it from any thread;
// the check that claims an event always runs on the waiting task's strand, so
// the claim and the task's own code never overlap.
//
// Locks: each source keeps its parked waits under its own mutex and wakes
// them by posting to the waiting task; no wake-up runs task code under a
// source's lock.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace rt {

// A coroutine run by the runtime. `co_await` works on other Tasks, on Waits
// and on Asio operations that take `boost::asio::use_awaitable`.
template <class T = void>
using Task = boost::asio::awaitable<T>;

// The value of a wait that has nothing to report but that it happened.
using Unit = std::monostate;

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;

namespace detail {

// A parked wait that a source wakes. `notify` may run on any thread and
// under the source's lock; it only schedules a new look on the waiting task.
class Waiter {
  public:
    virtual void notify() noexcept = 0;

  protected:
    ~Waiter() = default;
};

// The parked waits of one source. Not locked itself: the owner calls it
// under its own mutex.
class WaiterList {
  public:
    void add(std::shared_ptr<Waiter> waiter);
    void remove(const Waiter& waiter) noexcept;
    void notify_all() noexcept;
    // The parked waits, to notify after the owner's lock is let go.
    std::vector<std::shared_ptr<Waiter>> all() const { return waiters_; }
    bool empty() const noexcept { return waiters_.empty(); }

  private:
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// One thing a task can wait for. `poll` runs on the waiting task's strand
// and either claims the event (returns true; the claimed value is kept in
// the branch until `take`) or leaves the source untouched. `subscribe` parks
// a waiter that the source notifies whenever a new `poll` might succeed.
class Source {
  public:
    virtual bool poll() = 0;
    virtual void subscribe(const std::shared_ptr<Waiter>& waiter) = 0;
    virtual void unsubscribe(const Waiter& waiter) noexcept = 0;

  protected:
    ~Source() = default;
};

template <class Out>
class Branch : public Source {
  public:
    virtual ~Branch() = default;
    // The claimed value; called once, after `poll` returned true.
    virtual Out take() = 0;
};

// A branch that keeps its claimed value in an optional.
template <class Out>
class ClaimBranch : public Branch<Out> {
  public:
    Out take() final {
        Out out = std::move(*claimed_);
        claimed_.reset();
        return out;
    }

  protected:
    std::optional<Out> claimed_;
};

// Waits until one of `sources` claims its event and returns its index.
// Looks at the sources in order starting at `first`. The sources must stay
// alive until the wait ends (they live in the awaiting coroutine's frame).
// Cancelling the wait (task abort) unparks it from every source.
Task<std::size_t> wait_any(std::span<Source* const> sources, std::size_t first);

// A random branch index below `count`, drawn per wait.
std::size_t random_start(std::size_t count);

template <class Out>
Task<Out> await_branch(std::shared_ptr<Branch<Out>> branch) {
    Source* source = branch.get();
    co_await wait_any(std::span<Source* const>(&source, 1), 0);
    co_return branch->take();
}

template <class Out>
class NeverBranch final : public Branch<Out> {
  public:
    bool poll() override { return false; }
    void subscribe(const std::shared_ptr<Waiter>&) override {}
    void unsubscribe(const Waiter&) noexcept override {}
    Out take() override { std::terminate(); }  // never claimed
};

template <class Variant, class Tuple, std::size_t... I>
Variant take_at(std::size_t index, Tuple& branches, std::index_sequence<I...>) {
    using Taker = Variant (*)(Tuple&);
    static constexpr std::array<Taker, sizeof...(I)> takers = {
        [](Tuple& t) { return Variant(std::in_place_index<I>, std::get<I>(t)->take()); }...};
    return takers[index](branches);
}

template <class... Outs>
Task<std::variant<Outs...>> select_from(std::size_t first,
                                        std::shared_ptr<Branch<Outs>>... branches) {
    auto all = std::make_tuple(std::move(branches)...);
    std::array<Source*, sizeof...(Outs)> sources = std::apply(
        [](auto&... b) { return std::array<Source*, sizeof...(Outs)>{b.get()...}; }, all);
    const std::size_t index = co_await wait_any(sources, first);
    co_return take_at<std::variant<Outs...>>(index, all, std::index_sequence_for<Outs...>{});
}

// The arms of a select's named result, as references in branch order: the
// members of an aggregate of `Count` members.
template <std::size_t Count, class Named>
auto tie_arms(Named& named) {
    static_assert(std::is_aggregate_v<Named>, "a select's named result is a plain struct");
    if constexpr (Count == 1) {
        auto& [a] = named;
        return std::tie(a);
    } else if constexpr (Count == 2) {
        auto& [a, b] = named;
        return std::tie(a, b);
    } else if constexpr (Count == 3) {
        auto& [a, b, c] = named;
        return std::tie(a, b, c);
    } else if constexpr (Count == 4) {
        auto& [a, b, c, d] = named;
        return std::tie(a, b, c, d);
    } else if constexpr (Count == 5) {
        auto& [a, b, c, d, e] = named;
        return std::tie(a, b, c, d, e);
    } else {
        static_assert(Count == 6, "a named select has at most six branches");
        auto& [a, b, c, d, e, f] = named;
        return std::tie(a, b, c, d, e, f);
    }
}

template <class Named, class Tuple, std::size_t... I>
void take_into(Named& named, std::size_t index, Tuple& branches, std::index_sequence<I...>) {
    auto arms = tie_arms<sizeof...(I)>(named);
    ((index == I ? (void)std::get<I>(arms).emplace(std::get<I>(branches)->take()) : (void)0), ...);
}

template <class Named, class... Outs>
Task<Named> select_named(std::size_t first, std::shared_ptr<Branch<Outs>>... branches) {
    using Arms = decltype(tie_arms<sizeof...(Outs)>(std::declval<Named&>()));
    static_assert(std::is_same_v<Arms, std::tuple<std::optional<Outs>&...>>,
                  "each arm is a std::optional of its branch's value, in branch order");
    auto all = std::make_tuple(std::move(branches)...);
    std::array<Source*, sizeof...(Outs)> sources = std::apply(
        [](auto&... b) { return std::array<Source*, sizeof...(Outs)>{b.get()...}; }, all);
    const std::size_t index = co_await wait_any(sources, first);
    Named named{};
    take_into(named, index, all, std::index_sequence_for<Outs...>{});
    co_return named;
}

}  // namespace detail

// One wait; see the top of this file. Single use: await it once, or hand it
// to one select.
template <class Out>
class [[nodiscard]] Wait : public Task<Out> {
  public:
    using output_type = Out;

    explicit Wait(std::shared_ptr<detail::Branch<Out>> branch)
        : Task<Out>(detail::await_branch<Out>(branch)), branch_(std::move(branch)) {}

    std::shared_ptr<detail::Branch<Out>> release_branch() && { return std::move(branch_); }

  private:
    std::shared_ptr<detail::Branch<Out>> branch_;
};

// A wait that never completes: the stand-in for a branch that is switched
// off. Choose it in a statement of its own (g++ 12 evaluates both arms of a
// `?:` inside a co_await expression):
//     auto pause = armed ? rt::sleep(60s) : rt::never();
//     auto event = co_await rt::select(std::move(pause), signal.changed());
// Alone it parks the task until the task is aborted.
template <class Out = Unit>
Wait<Out> never() {
    return Wait<Out>(std::make_shared<detail::NeverBranch<Out>>());
}

// Waits for the first branch to claim its event, starting each look at a
// random branch. Returns the winner's index and value as a variant.
template <class... Outs>
Task<std::variant<Outs...>> select(Wait<Outs>... waits) {
    static_assert(sizeof...(Outs) > 0, "select needs at least one branch");
    return detail::select_from<Outs...>(detail::random_start(sizeof...(Outs)),
                                        std::move(waits).release_branch()...);
}

// As `select`, but always looks at the branches in the order given, so an
// earlier branch wins whenever it is ready.
template <class... Outs>
Task<std::variant<Outs...>> select_biased(Wait<Outs>... waits) {
    static_assert(sizeof...(Outs) > 0, "select_biased needs at least one branch");
    return detail::select_from<Outs...>(0, std::move(waits).release_branch()...);
}

// As `select`, with the winner's value in its named arm of `Named`: a plain
// struct of one `std::optional` per branch, in branch order, exactly one of
// them set.
template <class Named, class... Outs>
    requires(sizeof...(Outs) > 0)
Task<Named> select(Wait<Outs>... waits) {
    return detail::select_named<Named, Outs...>(detail::random_start(sizeof...(Outs)),
                                                std::move(waits).release_branch()...);
}

// As `select_biased`, with named arms.
template <class Named, class... Outs>
    requires(sizeof...(Outs) > 0)
Task<Named> select_biased(Wait<Outs>... waits) {
    return detail::select_named<Named, Outs...>(0, std::move(waits).release_branch()...);
}

}  // namespace rt
