// The tick, status, account-sync, library rescan and recognition loops, and
// the spawner.

#include "native-core/services/loops.hpp"

#include <optional>
#include <utility>

#include "native-core/classification/pass.hpp"
#include "native-core/classification/state.hpp"
#include "native-core/game_catalog/refresh.hpp"
#include "native-core/launcher_libraries/scan.hpp"

namespace services {

namespace {

// Starts the foreground listener as one blocking job; nothing when it could
// not be started (its sentence is not shown anywhere).
rt::Task<std::optional<ForegroundFeed>> start_feed(
    std::function<base::Result<ForegroundFeed>()> start) {
    // An empty starter and a failed start both give no feed, and the recognition loop polls
    // instead.
    if (!start)
        co_return std::nullopt;
    auto job = [start = std::move(start)] { return start(); };
    auto started = co_await rt::spawn_blocking(std::move(job));
    if (!started)
        co_return std::nullopt;
    // The listener publishes the foreground once as it starts; the pass
    // that follows a start covers it.
    started->events.mark_seen();
    co_return std::move(*started);
}

// Runs the loop's job on the blocking pool and waits for it; its outcome,
// even an abnormal end, is dropped.
rt::Task<> run_job(Handle services, void (*job_body)(const Handle&)) {
    // The job takes over the handle, so it does not depend on the coroutine's frame while it runs
    // on another thread.
    auto job = [services = std::move(services), job_body] { job_body(services); };
    auto done = co_await rt::spawn_blocking(std::move(job));
    (void)done;
}

// A unit that runs the job on the blocking pool.
LoopUnit blocking_unit(const Handle& services, void (*job_body)(const Handle&)) {
    // Captures a copy of the handle, since the reference given here may be gone by the time the
    // unit is called. Each call of the unit makes a new task.
    return [services, job_body] { return run_job(services, job_body); };
}

}  // namespace

// ---- Blocking jobs ----

void tick_blocking(const Handle& services) {
    tick(services);
}

void account_sync_blocking(const Handle& services) {
    if (services->shutting_down.load())
        return;
    {
        // The inner scope releases the tracker lock before the change is announced, so a woken
        // subscriber does not run into it. The announcement goes out even if the sync changed
        // nothing.
        auto cell = services->tracker.lock();
        if (!cell.poisoned())
            cell->tracker->sync_account(services->account);
    }
    services->tracker_changed.send(rt::Unit{});
}

// The result is dropped: a refusal or an account change just means nothing was applied, and the
// next recognition change tries again.
void publish_status_blocking(const Handle& services) {
    (void)apply_recognition_results(services);
}

void note_recognition_failure(const Handle& services, const std::string& sentence) {
    auto cell = services->tracker.lock();
    if (cell.poisoned())
        return;
    std::optional<std::string>& message = cell->tracker->recognition_message;
    // A repeat of the same sentence is not announced, so a pass that keeps failing does not wake
    // the subscribers each time. An identity change clears the message, after which the same
    // sentence is news again.
    if (message && *message == sentence)
        return;
    message = sentence;
    services->tracker_changed.send(rt::Unit{});
}

// ---- Loops ----

rt::Task<> run_tick_loop(Handle services, rt::WatchReceiver<bool> tick_wanted) {
    // The unit has to be built before the handle is moved into the loop on the next line.
    auto unit = blocking_unit(services, tick_blocking);
    auto loop = run_tick_loop(std::move(services), std::move(tick_wanted), std::move(unit));
    co_await std::move(loop);
}

rt::Task<> run_tick_loop(Handle services, rt::WatchReceiver<bool> tick_wanted, LoopUnit tick_unit) {
    rt::Interval timer(kTickPeriod);
    // Without taking this first tick, the loop would run its unit at once instead of one period
    // after the start.
    co_await timer.tick();  // due at creation
    for (;;) {
        if (!tick_wanted.read()) {
            // The timer is left alone meanwhile: after a pause of a period
            // or more, the next tick is due at once.
            const bool changed = co_await tick_wanted.changed();
            // False from changed() ends the loop, as no further value will come; true goes back to
            // read the flag again.
            if (!changed)
                co_return;
            continue;
        }
        struct Woke {
            std::optional<rt::MonoTime> tick;
            std::optional<bool> wanted_changed;
        };
        // The fields of Woke stand in the order of the arguments to select, so the two have to be
        // changed together.
        auto woke = co_await rt::select<Woke>(timer.tick(), tick_wanted.changed());
        if (woke.wanted_changed) {
            if (!*woke.wanted_changed)
                co_return;
            continue;
        }
        // The flag may have been switched off just as the tick came due, so it is read again
        // before any work.
        if (!tick_wanted.read())
            continue;
        if (services->shutting_down.load())
            co_return;
        auto job = tick_unit();
        // The job is awaited before the timer is looked at again, so two ticks of this loop do not
        // overlap.
        co_await std::move(job);
    }
}

// Runs the unit once before the first wait, which covers whatever was already there when the loop
// started, and then once after each wake.
rt::Task<> run_signal_loop(Handle services, rt::WatchReceiver<rt::Unit> signal, LoopUnit unit) {
    for (;;) {
        if (services->shutting_down.load())
            co_return;
        auto job = unit();
        co_await std::move(job);
        const bool changed = co_await signal.changed();
        if (!changed)
            co_return;
        // Marked before the unit runs: signals that came in up to here are served by one run,
        // while one that arrives during the run leads to another.
        signal.mark_seen();
    }
}

rt::Task<> run_status_loop(Handle services, rt::WatchReceiver<rt::Unit> recognition_changed) {
    auto unit = blocking_unit(services, publish_status_blocking);
    auto loop =
        run_signal_loop(std::move(services), std::move(recognition_changed), std::move(unit));
    co_await std::move(loop);
}

rt::Task<> run_account_sync_loop(Handle services, rt::WatchReceiver<rt::Unit> account_changes) {
    auto unit = blocking_unit(services, account_sync_blocking);
    auto loop = run_signal_loop(std::move(services), std::move(account_changes), std::move(unit));
    co_await std::move(loop);
}

rt::Task<> run_library_rescan_loop(Handle services, ScanStep scan_step) {
    rt::Interval timer(kRescanPeriod);
    co_await timer.tick();  // due at creation: the first step comes a period later
    for (;;) {
        co_await timer.tick();
        if (services->shutting_down.load())
            co_return;
        if (!scan_step)
            continue;
        auto job = [scan_step] { scan_step(); };
        // Waiting for the scan keeps a slow one from overlapping the next. Its outcome is dropped,
        // and the loop carries on after a failure.
        auto done = co_await rt::spawn_blocking(std::move(job));
        (void)done;
    }
}

// Alternates between one classification pass and a wait for a reason to run the next. A wake or
// the long timer asks for a full pass; a foreground event, the short timer or a changed poll asks
// for a foreground-only pass.
rt::Task<> run_recognition_loop(Handle services, rt::WatchReceiver<rt::Unit> recognition_wake,
                                RecognitionPorts ports) {
    auto first_start = start_feed(ports.start_listener);
    std::optional<ForegroundFeed> listener = co_await std::move(first_start);

    rt::Interval full_timer(kFullPassPeriod);
    rt::Interval foreground_timer(kForegroundPassPeriod);
    rt::Interval poll_timer(kForegroundPollPeriod);
    // The three timers are due at creation. Taking those ticks here keeps the first wait from
    // ending at once and repeating the pass that has just run.
    co_await full_timer.tick();
    co_await foreground_timer.tick();
    co_await poll_timer.tick();

    // The first pass after the start is a full one.
    bool full_pass_due = true;
    // Empty stands for both "not polled yet" and "no foreground process".
    std::optional<std::uint32_t> last_polled_foreground;

    for (;;) {
        if (services->shutting_down.load())
            co_return;
        if (ports.run_pass) {
            // The port's argument means foreground only, hence the negation.
            auto pass = ports.run_pass(!full_pass_due);
            const base::Status outcome = co_await std::move(pass);
            if (!outcome)
                note_recognition_failure(services, outcome.error());
        }
        // Cleared after a failed pass too, so a failed full pass is not repeated in full until a
        // wake or the next long tick.
        full_pass_due = false;

        // Wait until something asks for the next pass.
        for (bool pass_wanted = false; !pass_wanted;) {
            // Exactly one of the feed and the poll can fire: the other is replaced by a task that
            // does not finish, so select keeps the same five arguments in both modes.
            auto events = listener ? listener->events.changed() : rt::never<bool>();
            auto poll = listener ? rt::never<rt::MonoTime>() : poll_timer.tick();
            auto wake = recognition_wake.changed();
            auto full_tick = full_timer.tick();
            auto foreground_tick = foreground_timer.tick();
            struct Woke {
                std::optional<bool> recognition_wake;
                std::optional<rt::MonoTime> full_tick;  // the 300 s tick
                std::optional<bool> foreground_event;
                std::optional<rt::MonoTime> foreground_tick;  // the 30 s tick
                std::optional<rt::MonoTime> poll;  // the 2 s poll, while there is no listener
            };
            // The arguments follow the order of the fields in Woke. Three fields have the same
            // type, so swapping two of those would still compile but take one timer for another.
            auto woke =
                co_await rt::select<Woke>(std::move(wake), std::move(full_tick), std::move(events),
                                          std::move(foreground_tick), std::move(poll));
            if (woke.recognition_wake) {
                if (!*woke.recognition_wake)
                    co_return;
                full_pass_due = true;
                pass_wanted = true;
            } else if (woke.full_tick) {
                full_pass_due = true;
                // A listener that failed to start or has ended is tried again here, at the long
                // tick, and polling bridges the time until then.
                if (!listener) {
                    auto restart = start_feed(ports.start_listener);
                    listener = co_await std::move(restart);
                }
                pass_wanted = true;
            } else if (woke.foreground_event) {
                // An event without a process id wants no pass. If the feed has ended, the listener
                // is dropped and the wait goes round again, now with the poll in place.
                if (*woke.foreground_event)
                    pass_wanted = listener->events.peek().has_pid;
                else
                    listener.reset();  // the hook thread ended: poll instead
            } else if (woke.foreground_tick) {
                pass_wanted = true;
            } else if (woke.poll && ports.foreground_pid) {
                auto job = [probe = ports.foreground_pid] { return probe(); };
                auto read = co_await rt::spawn_blocking(std::move(job));
                // A failed probe leaves the last known foreground as it was, so the next good
                // reading is compared with that.
                if (!read)
                    continue;
                std::optional<std::uint32_t> seen;
                if (*read != 0)
                    seen = *read;
                // Just a difference asks for a pass. From the start, polls of 0, 41, 41, 0 give
                // none, a pass, none, a pass: zero becomes empty, and losing the foreground counts
                // as a change.
                if (seen != last_polled_foreground) {
                    last_polled_foreground = seen;
                    pass_wanted = true;
                }
            }
        }
    }
}

namespace {

// One classification pass of the recognition loop; what it found is
// published by the pass itself, only its failure sentence comes back.
rt::Task<base::Status> run_recognition_pass(classification::Recognition recognition,
                                            auth::AccountService account, bool foreground_only) {
    // The recognition state and the account came in by value, so the coroutine owns them across
    // its suspensions and can move them on.
    auto pass = classification::run_classification_pass(std::move(recognition), std::move(account),
                                                        foreground_only);
    auto outcome = co_await std::move(pass);
    if (!outcome)
        co_return base::fail(std::move(outcome.error()));
    co_return base::ok();
}

}  // namespace

// ---- Spawning ----

LoopSpawner loop_spawner(LoopPorts ports) {
    // Starts the loops on the services' runtime and registers each task with the services.
    // Receivers are moved into their loops, so the spawner needs a fresh set for each call.
    return [ports = std::move(ports)](const Handle& services, LoopReceivers receivers) {
        const rt::Handle& runtime = services->runtime;
        register_task(services,
                      runtime.spawn(run_tick_loop(services, std::move(receivers.tick_wanted))));
        // Without recognition there are no result changes to subscribe to, so the status loop is
        // left out.
        if (services->recognition) {
            register_task(services, runtime.spawn(run_status_loop(
                                        services, services->recognition->subscribe_changes())));
        }
        register_task(services, runtime.spawn(run_account_sync_loop(
                                    services, services->account.subscribe_changes())));
        // An empty scan or catalogue port means that its task is not started at all.
        if (ports.scan_step) {
            register_task(services,
                          runtime.spawn(run_library_rescan_loop(services, ports.scan_step)));
        }
        if (ports.catalog_refresh)
            register_task(services, runtime.spawn(ports.catalog_refresh()));
        // Started even when there is no pass to run; the loop then skips the pass and goes on
        // waiting.
        register_task(services,
                      runtime.spawn(run_recognition_loop(
                          services, services->recognition_wake.subscribe(), ports.recognition)));
        // The sync loop depends on the caller having supplied a wake receiver.
        if (receivers.sync_wake) {
            register_task(services, runtime.spawn(run_sync_loop(
                                        services, std::move(*receivers.sync_wake), ports.sync)));
        }
    };
}

LoopSpawner system_loop_spawner(std::filesystem::path data_folder, bool network_allowed) {
    // The ports are put together when the spawner is called, not when it is made, because they
    // need the services' recognition state and account.
    return [data_folder = std::move(data_folder), network_allowed](const Handle& services,
                                                                   LoopReceivers receivers) {
        LoopPorts ports;
        classification::Recognition* recognition =
            services->recognition ? services->recognition->state() : nullptr;
        if (recognition != nullptr && recognition->launcher_scan) {
            // The scan is copied into the closure, which therefore does not use the `recognition`
            // pointer later.
            ports.scan_step = [scan = recognition->launcher_scan] {
                launcher_libraries::scan_step_task(scan);
            };
        }
        ports.recognition.start_listener = []() -> base::Result<ForegroundFeed> {
            auto started = foreground_events::start_listener();
            if (!started)
                return base::fail(std::move(started.error()));
            auto listener =
                std::make_shared<foreground_events::ForegroundListener>(std::move(*started));
            ForegroundFeed feed;
            // The receiver is taken before the listener pointer is moved away on the next line.
            // The feed then owns the listener, so dropping the feed in the recognition loop gives
            // up that ownership too.
            feed.events = listener->receiver;
            feed.owner = std::move(listener);
            return feed;
        };
        ports.recognition.foreground_pid = system_foreground_probe();
        // Left empty without recognition, which the recognition loop reads as having no pass to
        // run.
        if (recognition != nullptr) {
            ports.recognition.run_pass = [state = *recognition,
                                          account = services->account](bool foreground_only) {
                // The closure keeps its own state and account and passes copies to each pass, so
                // it can be called again and again.
                return run_recognition_pass(state, account, foreground_only);
            };
        }
        const std::filesystem::path catalog = data_folder / kRecognitionFileName;
        ports.catalog_refresh = [catalog, network_allowed] {
            return game_catalog::refresh_catalog(catalog, network_allowed,
                                                 backend::catalog_client());
        };
        loop_spawner(std::move(ports))(services, std::move(receivers));
    };
}

}  // namespace services
