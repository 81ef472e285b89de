/*
 * Carries out the four preference commands of the window. `handle_preference_command` picks a
 * coroutine by the command's type; that coroutine sends the blocking write to the pool, waits for
 * it, and then passes the outcome to a function that updates the host's cells. The store writes
 * get their own handle inside the pool job and pass a failed handle on as an ordinary error. The
 * login change differs: it needs the installed identity and marks its beginning as well as its
 * end.
 */
#include "native-app/host/preferences/preference_commands.hpp"

#include <utility>

#include "native-app/host/command_groups.hpp"
#include "native-app/host/preferences/launch_at_login.hpp"
#include "native-app/host/preferences/localization.hpp"
#include "native-app/host/preferences/preference_writers.hpp"

namespace host {

base::Result<launch_at_login::StartupRecord> startup_change_refused(
    const std::optional<launch_at_login::StartupRecord>& identity) {
    // Both an absent optional and a record that tests false are refused; otherwise the identity
    // itself is the successful result.
    if (!identity || !*identity)
        return base::fail(kStartupChangeRefused.text());
    return *identity;
}

base::Status save_theme_preference(SharedStore store, Theme choice) {
    if (!store)
        return base::fail(std::move(store.error()));
    // Moving the handle into a local ties the reference to this call: the store stays alive during
    // the write and the reference goes on return.
    const auto held = std::move(*store);
    using local_store::setting_keys::kThemeLight;
    if (choice == Theme::System)
        return held->delete_setting(kThemeLight);
    return held->write_setting(kThemeLight, choice == Theme::Light);
}

base::Status save_onboarding_complete(SharedStore store) {
    if (!store)
        return base::fail(std::move(store.error()));
    const auto held = std::move(*store);
    return held->write_setting(local_store::setting_keys::kOnboardingComplete, true);
}

base::Status save_language_preference(SharedStore store, resources::Language language) {
    if (!store)
        return base::fail(std::move(store.error()));
    const auto held = std::move(*store);
    return localization::save_language(*held, language);
}

namespace {

// Turns a status into the form the result functions take: nothing means success, a text is the
// failure.
std::optional<std::string> failure_of(const base::Status& status) {
    if (status)
        return std::nullopt;
    return status.error();
}

// Each begin is followed by one finish, also when the identity is refused before any work is
// queued; a new early return has to keep that pairing.
rt::Task<> set_open_at_login(WorkerContext& context, bool enabled) {
    HostCells& host = *context.host;
    begin_open_at_login_change(host);
    const auto identity = startup_change_refused(context.startup);
    if (!identity) {
        finish_open_at_login_change(host, base::fail(identity.error()));
        co_return;
    }
    // The job owns copies of the identity and the flag, so it does not reach into `context` from
    // the pool thread.
    auto job = [identity = *identity, enabled] {
        return launch_at_login::set_from_command(identity, enabled);
    };
    const base::Result<bool> outcome = co_await rt::spawn_blocking(std::move(job));
    finish_open_at_login_change(host, outcome);
}

rt::Task<> set_theme(HostCells& host, Theme choice, std::uint64_t sequence) {
    // Only the services handle is copied here; the store is obtained inside the job, so that work
    // also happens on the pool. The sequence number plays no part in the write and is handed back
    // unchanged with the result.
    auto job = [services = host.services, choice] {
        return save_theme_preference(services::shared_handle(services), choice);
    };
    const base::Status saved = co_await rt::spawn_blocking(std::move(job));
    apply_theme_result(host, failure_of(saved), choice, sequence);
}

rt::Task<> set_language(HostCells& host, resources::Language language) {
    auto job = [services = host.services, language] {
        return save_language_preference(services::shared_handle(services), language);
    };
    const base::Status saved = co_await rt::spawn_blocking(std::move(job));
    // The language is applied to the host only once it is stored; a failed save goes to
    // `language_not_saved` with its text instead.
    if (saved)
        apply_language(host, language);
    else
        language_not_saved(host, saved.error());
}

rt::Task<> complete_onboarding(HostCells& host) {
    auto job = [services = host.services] {
        return save_onboarding_complete(services::shared_handle(services));
    };
    const base::Status saved = co_await rt::spawn_blocking(std::move(job));
    finish_introduction_save(host, failure_of(saved));
}

}  // namespace

// The command is taken by value so that it lives in the coroutine frame: the pointers from
// `get_if` point into it and must stay valid across the waits. A command of another type matches
// no branch and does nothing.
rt::Task<> handle_preference_command(WorkerContext& context, UiCommand command,
                                     std::uint64_t /*dispatch_generation*/) {
    HostCells& host = *context.host;
    if (const auto* open = std::get_if<UiCommand::SetOpenAtLogin>(&command.value))
        co_await set_open_at_login(context, open->enabled);
    else if (const auto* theme = std::get_if<UiCommand::SetTheme>(&command.value))
        co_await set_theme(host, theme->choice, theme->sequence);
    else if (const auto* language = std::get_if<UiCommand::SetLanguage>(&command.value))
        co_await set_language(host, language->language);
    else if (std::holds_alternative<UiCommand::CompleteOnboarding>(command.value))
        co_await complete_onboarding(host);
}

}  // namespace host
