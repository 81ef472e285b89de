/*
 * Routes commands from the window to the place that carries them out: device handles, the worker's
 * queue, or a spawned sign-out task. Device commands run at once under the owner cell of their
 * device. Queued commands first put their pending state in place and then go into the queue with
 * the account generation they were given under; when the queue refuses one, the pending state is
 * undone or reported. Account requests raise that generation, which separates earlier work and
 * device selections from the new account state.
 */
#include "native-app/host/dispatch.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "native-app/host/account/account_panel.hpp"
#include "native-app/host/account/account_writers.hpp"
#include "native-app/host/devices/devices.hpp"
#include "native-app/host/native_host.hpp"
#include "native-app/host/overview/overview_writers.hpp"
#include "native-app/host/overview/rows.hpp"
#include "native-app/host/preferences/preference_writers.hpp"
#include "native-app/host/watchers.hpp"
#include "native-app/host/worker.hpp"
#include "native-core/base/text.hpp"
#include "native-core/services/services.hpp"

namespace host {
namespace {

// Both device selections go before a sign-in or account command: a strap or
// pad chosen under one account never streams into another. The stops are
// asked for even when an owner cell is poisoned.
void release_device_selections(HostCells& host) {
    {
        auto owner = host.heart_rate_owner->lock();
        if (!owner.poisoned())
            owner->reset();
    }
    host.heart_rate->request_stop();
    {
        // The step bridge shares steps only for the owner in this cell, so emptying it already
        // hides them before the pad has handled the stop.
        auto owner = host.walking_pad_owner->lock();
        if (!owner.poisoned())
            owner->reset();
    }
    host.walking_pad->request_stop();
}

// The account service generation and the signed-in id, read as one: a
// generation that moved while the state was read counts as unreadable.
struct AccountReading {
    std::uint64_t generation = 0;
    std::optional<std::string> account_id;
};
base::Result<AccountReading> read_account(const AccountSource& accounts) {
    // Reading the generation on both sides of the snapshot ties the id to it. If it reads 6 before
    // and 7 after, the id could belong to either account, and the reading fails.
    const base::Result<std::uint64_t> before = accounts.generation();
    if (!before)
        return base::fail(before.error());
    const base::Result<auth::AccountState> state = accounts.snapshot();
    if (!state)
        return base::fail(state.error());
    const base::Result<std::uint64_t> after = accounts.generation();
    if (!after)
        return base::fail(after.error());
    if (*after != *before)
        return base::fail("Account state is unavailable.");
    // With nobody signed in the reading still succeeds, with a generation and no id.
    AccountReading reading{*before, std::nullopt};
    if (state->account)
        reading.account_id = state->account->id;
    return reading;
}

// One device command, under the device's owner cell: a selection made for
// another account generation (or none) is stopped first, and the owner
// becomes the current generation. An unreadable account stops the device
// and drops the command without a word.
template <class Device, class Request>
void run_device_command(HostCells& host, OwnerCell& cell, const Device& device,
                        bool needs_account_id, Request&& request) {
    {
        // The cell stays locked until the request has been made, so no other command can change
        // the owner between the check, the new owner and the request. The device takes its own
        // state lock inside this one; code that takes both must keep that order.
        auto owner = cell.lock();
        if (owner.poisoned()) {
            post_change_notice(host);
            return;
        }
        std::uint64_t generation = 0;
        std::optional<std::string> account_id;
        // Only the walking pad's commands ask for the id, because its connect request passes the
        // owner on. The strap needs just the generation, and its owner is stored without an id.
        if (needs_account_id) {
            auto reading = read_account(host.accounts);
            if (reading) {
                generation = reading->generation;
                account_id = std::move(reading->account_id);
            } else {
                owner->reset();
                device.request_stop();
                post_change_notice(host);
                return;
            }
        } else {
            const base::Result<std::uint64_t> current = host.accounts.generation();
            if (!current) {
                owner->reset();
                device.request_stop();
                post_change_notice(host);
                return;
            }
            generation = *current;
        }
        // An owner from generation 4 when the current one is 5 gets a stop before the new request.
        // The same happens with an empty cell, as after an account command has released the
        // selections.
        if (!owner->has_value() || (*owner)->generation != generation)
            device.request_stop();
        *owner = ble::DeviceOwner{generation, std::move(account_id)};
        request(**owner);
    }
    post_change_notice(host);
}

void dispatch_device_command(HostCells& host, UiCommand::Value& value) {
    const HeartRateDevice& strap = *host.heart_rate;
    const WalkingPadDevice& pad = *host.walking_pad;
    // The command is visited as a mutable reference so that the connect branches can move the
    // device id out of it; it is not read again afterwards. A command type without a branch here
    // does nothing.
    std::visit(
        [&](auto& command) {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, UiCommand::ScanHeartRate>)
                run_device_command(host, *host.heart_rate_owner, strap, false,
                                   [&](auto) { strap.request_scan(); });
            else if constexpr (std::is_same_v<T, UiCommand::ConnectHeartRate>)
                run_device_command(host, *host.heart_rate_owner, strap, false, [&](auto) {
                    strap.request_connect(std::move(command.device_id));
                });
            else if constexpr (std::is_same_v<T, UiCommand::StopHeartRate>)
                run_device_command(host, *host.heart_rate_owner, strap, false,
                                   [&](auto) { strap.request_stop(); });
            else if constexpr (std::is_same_v<T, UiCommand::ScanWalkingPad>)
                run_device_command(host, *host.walking_pad_owner, pad, true,
                                   [&](auto) { pad.request_scan(); });
            else if constexpr (std::is_same_v<T, UiCommand::ConnectWalkingPad>)
                run_device_command(
                    host, *host.walking_pad_owner, pad, true, [&](ble::DeviceOwner owner) {
                        pad.request_connect(std::move(command.device_id), std::move(owner));
                    });
            else if constexpr (std::is_same_v<T, UiCommand::StopWalkingPad>)
                run_device_command(host, *host.walking_pad_owner, pad, true,
                                   [&](auto) { pad.request_stop(); });
        },
        value);
}

void dispatch_feedback(HostCells& host, const UiCommand::SubmitFeedback& feedback) {
    const std::optional<FeedbackCheck> check =
        validate_feedback(host, feedback.request_id, feedback.message);
    // Empty means the view state's lock is poisoned; not accepted means the report's status
    // already tells the outcome or an earlier report still holds it.
    if (!check || !check->accepted)
        return;
    // The message carries the generation read during the check, not a newer one, so a report
    // accepted under one account keeps that account's number.
    if (!enqueue(host, HostMessage::Command{UiCommand(feedback), check->generation}))
        report_not_queued(host, check->generation, feedback.request_id);
}

void dispatch_sharing(HostCells& host, UiCommand command) {
    const auto& sharing = std::get<UiCommand::SetWalkingPadSharing>(command.value);
    // Read before the change is marked as pending: if the account changes in between, the message
    // carries the older number and can be told apart from the new account's.
    const std::uint64_t generation = host.account_generation.load();
    // Marked before queueing, so the worker cannot take the command before the pending mark
    // exists. A refused mark queues nothing, and a refused queueing takes the mark back.
    const bool marked = mark_sharing_pending(host, sharing.sharing_account, sharing.account_id);
    post_change_notice(host);
    if (!marked)
        return;
    if (!enqueue(host, HostMessage::Command{std::move(command), generation}))
        clear_sharing_pending(host);
}

// Every command the worker runs: all but the device commands, the report,
// the sign-out and cancel, the sharing change and the update button.
void dispatch_queued(const std::shared_ptr<HostCells>& host, const HostQueueSender& priority,
                     UiCommand command) {
    // The kinds are worked out up front because the command is moved into the message below, and
    // the failure paths still need to know what it was.
    const bool tracking = TrackingControls::has(command);
    const bool account_request = AccountRequests::has(command);
    const bool sign_in_start = SignInStarts::has(command);
    const bool introduction = std::holds_alternative<UiCommand::CompleteOnboarding>(command.value);

    if (tracking) {
        bool idle = false;
        // The exchange lets one tracking command claim the flag; a second one is turned away until
        // the flag is false again. After a successful enqueue the flag stays set when this
        // function returns.
        if (!host->tracking_control_busy.compare_exchange_strong(idle, true)) {
            tracking_control_busy(*host);
            return;
        }
        begin_tracking_control(*host);
    }

    std::optional<ApplicationKey> correction;
    if (const auto* correct = std::get_if<UiCommand::CorrectRecognition>(&command.value)) {
        if (!check_recognition_command(*host, correct->app_key))
            return;
        // Copied for the failure path, since the command no longer holds the key once it has been
        // moved.
        correction = correct->app_key;
    }

    std::uint64_t generation = 0;
    if (account_request) {
        begin_account_request(*host, kUpdatingAccount);
        // Loaded after begin_account_request has raised it, so the command carries the new
        // generation: a request made at 4 is queued with 5.
        generation = host->account_generation.load();
        // The pending number must be stored before the command is queued, or the worker could
        // reach the command while the number is still missing.
        host->pending_account_request.store(generation);
    } else if (sign_in_start) {
        generation = invalidate_pending_report(*host);
        host->pending_account_request.store(generation);
    } else {
        generation = host->account_generation.load();
    }

    if (introduction)
        begin_introduction_save(*host);

    std::optional<std::uint64_t> theme_sequence;
    if (const auto* theme = std::get_if<UiCommand::SetTheme>(&command.value))
        theme_sequence = theme->sequence;

    if (enqueue(*host, HostMessage::Command{std::move(command), generation}))
        return;

    if (introduction)
        introduction_not_queued(*host);
    if (tracking) {
        tracking_control_not_queued(*host);
        host->tracking_control_busy.store(false);
    }
    if (theme_sequence)
        theme_not_queued(*host, *theme_sequence);
    if (correction)
        recognition_change_not_queued(*host, *correction);
    if (account_request)
        account_request_not_queued(*host);
    if (account_request || sign_in_start) {
        std::uint64_t expected = generation;
        // Clears the pending number only if it is still this command's. If 5 was refused but a
        // newer request has stored 6 meanwhile, the 6 stays and nothing is spawned here.
        if (host->pending_account_request.compare_exchange_strong(expected, 0))
            host->runtime.spawn(send_account_request(priority));
    }
}

}  // namespace

std::size_t count_report_characters(std::string_view text) {
    // Counts UTF-16 code units: a letter such as é in one code point counts 1, an emoji outside
    // the basic plane counts 2.
    return base::utf16_length(text);
}

void dispatch_command(const std::shared_ptr<HostCells>& host, const HostQueueSender& priority,
                      UiCommand command) {
    if (DeviceCommands::has(command)) {
        dispatch_device_command(*host, command.value);
        return;
    }
    // Stands before the branches below, so the selections are released whichever of them the
    // command then takes.
    if (AccountCommands::has(command))
        release_device_selections(*host);
    if (const auto* feedback = std::get_if<UiCommand::SubmitFeedback>(&command.value)) {
        dispatch_feedback(*host, *feedback);
        return;
    }
    if (std::holds_alternative<UiCommand::CancelSignIn>(command.value)) {
        begin_sign_out(host, priority, false);
        return;
    }
    if (std::holds_alternative<UiCommand::SignOut>(command.value)) {
        begin_sign_out(host, priority, true);
        return;
    }
    if (std::holds_alternative<UiCommand::SetWalkingPadSharing>(command.value)) {
        dispatch_sharing(*host, std::move(command));
        return;
    }
    dispatch_queued(host, priority, std::move(command));
}

void NativeHost::dispatch_ui_command(UiCommand command) {
    if (shutdown_started_.load())
        return;
    if (const auto* update = std::get_if<UiCommand::UpdateAction>(&command.value)) {
        send_update_button_action(update->action);
        return;
    }
    dispatch_command(cells_, priority_, std::move(command));
}

std::optional<FeedbackCheck> validate_feedback(HostCells& host, std::uint64_t request_id,
                                               std::string_view message) {
    auto state = host.view_state.lock();
    if (state.poisoned())
        return std::nullopt;
    // The generation is read under the view state's lock, together with the account details tested
    // below.
    FeedbackCheck check{false, host.account_generation.load()};
    ReportStatus& report = state->report;
    const bool sending = std::holds_alternative<ReportSending>(report.state);
    const bool idle = std::holds_alternative<ReportIdle>(report.state);
    // A report being sent blocks any other. Once one has ended, only a higher id starts a new
    // check: after report 7 has failed, a repeated 7 leaves its status alone and 8 is checked
    // afresh. From idle, any id is taken.
    if (!sending && (idle || report.request_id < request_id)) {
        const AccountPanel& account = state->account;
        const std::string_view text = base::trim_white_space(message);
        if (!host.online) {
            report.state = ReportFailed{std::string(kReportOffline)};
        } else if (account.phase != AccountPhase::Authenticated || !account.profile ||
                   account.busy) {
            report.state = ReportFailed{std::string(kSignInBeforeReport)};
        } else if (text.empty() || count_report_characters(text) > kReportCharacterLimit) {
            // Both limits apply to the trimmed text, so a message of white space alone counts as
            // empty, and surrounding blanks do not use up the allowance.
            report.state = ReportFailed{std::string(kReportLength)};
        } else {
            report.state = ReportSending{};
            check.accepted = true;
        }
        // Recorded for refused reports as well, so the failure shown belongs to this id and the
        // same id is not checked again.
        report.request_id = request_id;
    }
    post_change_notice(host);
    return check;
}

void begin_account_request(HostCells& host, const base::Sentence& text) {
    publish(host, [&](HostViewState& state) {
        // The number rises in the same edit that clears the account, so the cleared view and the
        // new generation are published together. Busy and the message are set after the clearing,
        // which therefore cannot overwrite them.
        host.account_generation.fetch_add(1);
        clear_account_view(state, host.clock);
        state.account.profile.reset();
        state.account.busy = true;
        state.account.message = base::Text(text);
    });
}

void begin_sign_out(const std::shared_ptr<HostCells>& host, const HostQueueSender& priority,
                    bool sign_out) {
    // The service is asked first. If it refuses, the generation and the profile stay as they are
    // and only the busy mark and the message change; clearing the view earlier would show a
    // sign-out that had not begun.
    base::Result<auth::ReplyReceiver> reply =
        sign_out ? services::request_sign_out(host->services)
                 : services::request_cancel_sign_in(host->services);
    if (!reply) {
        const std::string& refusal = reply.error();
        publish(*host, [&](HostViewState& state) {
            state.account.busy = false;
            state.account.message = refusal;
        });
        return;
    }
    begin_account_request(*host, sign_out ? kSigningOut : kCancellingSignIn);
    const std::uint64_t generation = host->account_generation.load();
    // Stored before the task is spawned, with the same number the task receives, so that it is in
    // place when the task starts.
    host->pending_account_request.store(generation);
    host->runtime.spawn(run_sign_out(std::move(*reply), generation, host, priority));
}

}  // namespace host
