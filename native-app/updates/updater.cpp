/*
 * Holds the updater's shared state and the rules by which checks, policy changes and installs
 * alter it. Start-up validates the key, builds the client, cleans the staging folder and reads the
 * policy file, turning a problem in these steps into the initial status. Afterwards the state
 * changes under one lock, and longer steps carry a generation number, so that a late result is
 * dropped once a newer step has raised it. Statuses reach the receivers through a watch channel.
 * An install needs a move-only ticket, whose release clears the installing flag.
 */
#include "native-app/updates/updater.hpp"

#include <chrono>
#include <utility>

#include "native-app/updates/trust.hpp"
#include "native-core/base/bytes.hpp"
#include "native-core/base/files/state_file.hpp"
#include "native-core/base/strict_json.hpp"
#include "native-core/base/version.hpp"
#include "native-core/build_settings.hpp"
#include "native-core/https/client.hpp"

namespace updates {
namespace {

constexpr std::string_view kPolicyFileName = "update-policy.json";
// The largest policy file accepted; {"policy":"automatic"} takes 22 bytes. A longer file is
// reported as invalid, not cut short.
constexpr std::size_t kMaxPolicyBytes = 128;
constexpr std::chrono::seconds kConnectTimeout{5};

constexpr std::string_view kUpdaterUnavailable = "Updater state is unavailable.";
constexpr std::string_view kClientFailed = "Could not initialize the desktop updater.";
constexpr std::string_view kPolicyUnreadable = "The update policy could not be read.";
constexpr std::string_view kPolicyInvalid = "The update policy file is invalid.";
constexpr std::string_view kPolicyNotSaved = "The update policy could not be saved.";

// The index of each text is the numeric value of its UpdatePolicy, because policy_text and
// policy_from_text convert by a plain cast. Reordering one side alone would swap policies, and
// changing a text would make files already saved with it invalid.
constexpr std::string_view kPolicyTexts[] = {"manual", "ask_first", "automatic", "never"};

// The policy file: {"policy":"<text>"}, or the array form ["<text>"].
struct SavedPolicy {
    std::string policy;
};

strict_json::Record<SavedPolicy> json_record(strict_json::Tag<SavedPolicy>) {
    return strict_json::Record<SavedPolicy>("SavedPolicy",
                                            {.unknown_keys = strict_json::UnknownKeys::refuse})
        .field("policy", &SavedPolicy::policy);
}

// The older form {"<text>":null}: one member named by the policy.
template <std::size_t I>
struct NamedPolicy {
    // Stays empty when the form matches, because the member's content must be null. The member
    // itself is required, since its name is what carries the policy.
    std::optional<bool> value;
};

template <std::size_t I>
strict_json::Record<NamedPolicy<I>> json_record(strict_json::Tag<NamedPolicy<I>>) {
    return strict_json::Record<NamedPolicy<I>>("NamedPolicy",
                                               {.unknown_keys = strict_json::UnknownKeys::refuse,
                                                .array_form = strict_json::ArrayForm::refused})
        .field(std::string(kPolicyTexts[I]), &NamedPolicy<I>::value,
               strict_json::Presence::required);
}

// For I = 0, {"manual":null} matches. {"manual":true} has the right key but leaves a value, so it
// does not count as this form.
template <std::size_t I>
bool is_named_policy(std::string_view text) {
    const auto read = strict_json::read<NamedPolicy<I>>(text, {.max_bytes = kMaxPolicyBytes});
    return read && !read->value.has_value();
}

// Once the current form parses, its text alone decides: {"policy":"x"} gives nothing, and the
// older forms are not tried. {"automatic":null} fails the first read, because SavedPolicy refuses
// unknown keys, and then matches index 2.
std::optional<UpdatePolicy> parse_saved_policy(std::string_view text) {
    if (auto saved = strict_json::read<SavedPolicy>(text, {.max_bytes = kMaxPolicyBytes}))
        return policy_from_text(saved->policy);
    if (is_named_policy<0>(text))
        return UpdatePolicy::Manual;
    if (is_named_policy<1>(text))
        return UpdatePolicy::AskFirst;
    if (is_named_policy<2>(text))
        return UpdatePolicy::Automatic;
    if (is_named_policy<3>(text))
        return UpdatePolicy::Never;
    return std::nullopt;
}

bool is_ready_to_install(UpdateStatus::Kind kind) {
    return kind == UpdateStatus::Kind::Downloaded || kind == UpdateStatus::Kind::Waiting;
}

struct Initial {
    UpdatePolicy policy;
    UpdateStatus status;
};

// Step 5 of start-up: the policy the user chose, read without following links.
Initial read_policy_file(const std::filesystem::path& data_folder) {
    const auto read = base::read_state_file(data_folder / kPolicyFileName, kMaxPolicyBytes);
    using Outcome = base::StateFileRead::Outcome;
    // A file that exists but cannot be used might have said "never", so it must not fall back to
    // the automatic default of a missing file. The Failed status tells the user why checks have
    // stopped.
    const auto failed = [](std::string_view sentence) {
        return Initial{UpdatePolicy::Never, UpdateStatus::failed(std::string(sentence))};
    };
    switch (read.outcome) {
        case Outcome::missing:
            return {UpdatePolicy::Automatic, UpdateStatus::idle()};
        case Outcome::io_error:
            return failed(kPolicyUnreadable);
        case Outcome::refused:
        case Outcome::too_large:
            return failed(kPolicyInvalid);
        case Outcome::bytes:
            break;
    }
    if (const auto policy = parse_saved_policy(read.bytes))
        return {*policy, UpdateStatus::idle()};
    return failed(kPolicyInvalid);
}

}  // namespace

std::string_view policy_text(UpdatePolicy policy) {
    // The mask keeps the index within the four texts whatever value the enum carries: 5 would read
    // entry 1 instead of running past the end.
    return kPolicyTexts[static_cast<std::size_t>(policy) & 3];
}

std::optional<UpdatePolicy> policy_from_text(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kPolicyTexts); ++i) {
        if (kPolicyTexts[i] == text)
            return static_cast<UpdatePolicy>(i);
    }
    return std::nullopt;
}

std::optional<std::string> status_message(const UpdateStatus& status) {
    using Kind = UpdateStatus::Kind;
    switch (status.kind) {
        case Kind::Disabled:
        case Kind::Idle:
        case Kind::Checking:
            return std::nullopt;
        case Kind::Available:
            return "Walkora " + status.version +
                   " is available. Choose Check for Updates again to download it.";
        case Kind::Downloading:
            return "Downloading Walkora " + status.version + " (" + std::to_string(status.percent) +
                   "%).";
        case Kind::Downloaded:
            return "Walkora " + status.version +
                   " is downloaded. It will install automatically when tracking is idle if "
                   "automatic updates are enabled.";
        case Kind::Waiting:
            return "Walkora " + status.version +
                   " is ready. Installation will wait until the tracked game ends.";
        case Kind::Restarting:
            return "Restarting Walkora " + status.version + "\u2026";
        case Kind::UpToDate:
            return std::string("Walkora is up to date.");
        case Kind::Failed:
            return "Update check failed: " + status.message;
    }
    return std::nullopt;
}

host::UpdaterReport host_report(const StatusPublication& published) {
    host::UpdaterReport report;
    report.kind = published.status.kind;
    report.version = published.status.version;
    report.percent = published.status.percent;
    report.sentence = status_message(published.status);
    report.announce = published.announce;
    return report;
}

std::uint64_t now_unix_ms() {
    return base::system_clock().wall_ms();
}

UpdaterSettings build_settings() {
    UpdaterSettings settings;
    const auto& built = build_settings::current();
    settings.verification_key_base64 = built.update_key;
    settings.feed_origin = "https://" + built.update_feed_host;
    settings.ca_file = built.ca_file;
    return settings;
}

// ---- Updater ---------------------------------------------------------------------

Updater::Updater(Passkey, std::filesystem::path data_folder, std::optional<UpdaterConfig> config,
                 std::shared_ptr<https::Client> client, UpdatePolicy policy, UpdateStatus status,
                 const base::Clock& clock, UpdateTimeouts timeouts)
    : data_folder_(std::move(data_folder)),
      config_(std::move(config)),
      client_(std::move(client)),
      clock_(clock),
      timeouts_(timeouts),
      state_(UpdaterState{
          .offer = std::nullopt, .staged = std::nullopt, .status = status, .policy = policy}) {
    // Starts at 0 like generation_, so the watch and the atomic agree before the first raise.
    auto [generation_sender, generation_receiver] = rt::watch<std::uint64_t>(0);
    generation_sender_ = std::move(generation_sender);
    // Read before status is moved into the publication below; state_ already took its own copy. A
    // failure at start-up is announced, other initial statuses are not.
    const bool announce = status.kind == UpdateStatus::Kind::Failed;
    auto [status_sender, status_receiver] =
        rt::watch<StatusPublication>(StatusPublication{std::move(status), announce});
    status_sender_ = std::move(status_sender);
}

UpdatePolicy Updater::policy() {
    auto held = state_.lock();
    return held.poisoned() ? UpdatePolicy::Never : held->policy;
}

UpdateStatus Updater::status() {
    auto held = state_.lock();
    if (held.poisoned())
        return UpdateStatus::failed(std::string(kUpdaterUnavailable));
    return held->status;
}

// Takes the lock once for the policy and again for the status, so the answer is a hint that may be
// out of date at once. It ignores the staged slot and its expiry; take_installable_update tests
// everything again under a single lock and has the final word.
bool Updater::auto_install_pending() {
    if (policy() != UpdatePolicy::Automatic || installing_.load())
        return false;
    return is_ready_to_install(status().kind);
}

rt::WatchReceiver<std::uint64_t> Updater::subscribe_generation() const {
    return generation_sender_.subscribe();
}

UpdateStatusReceiver Updater::subscribe_status() const {
    return status_sender_.subscribe();
}

void Updater::publish(const UpdateStatus& status, bool announce) {
    status_sender_.send(StatusPublication{status, announce});
}

std::uint64_t Updater::raise_generation(const Lock& /*held*/) {
    // fetch_add returns the old value, so the first raise turns 0 into 1 and sends 1. Sending
    // while the caller holds the lock keeps the values on the watch in rising order.
    const std::uint64_t next = generation_.fetch_add(1) + 1;
    generation_sender_.send(next);
    return next;
}

void Updater::store_and_publish(Lock& held, UpdateStatus status, bool announce) {
    held->status = std::move(status);
    publish(held->status, announce);
}

void Updater::set_status(UpdateStatus status, bool announce) {
    auto held = state_.lock();
    if (held.poisoned())
        return;
    store_and_publish(held, std::move(status), announce);
}

void Updater::notify_status(UpdateStatus status, bool announce) {
    publish(status, announce);
}

// The generation is raised only under this lock, so it cannot move between the comparison and the
// store. A step that began at 4 and reports after a raise to 5 gets Superseded and changes
// nothing.
GenerationStore Updater::set_status_for_generation(std::uint64_t generation, UpdateStatus status,
                                                   bool announce) {
    auto held = state_.lock();
    if (held.poisoned())
        return GenerationStore::LockUnavailable;
    if (generation != generation_.load())
        return GenerationStore::Superseded;
    store_and_publish(held, std::move(status), announce);
    return GenerationStore::Stored;
}

// False covers both a stored failure and an unavailable state, so it does not prove that the
// message was published.
bool Updater::fail_for_generation(std::uint64_t generation, std::string message, bool announce) {
    return set_status_for_generation(generation, UpdateStatus::failed(std::move(message)),
                                     announce) == GenerationStore::Superseded;
}

// The caller must hold a lock that is not poisoned. An empty result means that the check was
// refused and nothing changed; its generation of 0 must not be used.
CheckStart Updater::begin_check_locked(Lock& held, bool user_asked) {
    // Without a usable key nothing is ever checked, not even on request.
    const UpdatePolicy policy = held->policy;
    if (!config_ || policy == UpdatePolicy::Never ||
        (policy == UpdatePolicy::Manual && !user_asked) ||
        held->status.kind == UpdateStatus::Kind::Restarting)
        return {};
    // A running check or download is no reason to refuse: the new
    // generation supersedes it.
    const std::uint64_t generation = raise_generation(held);
    // The offer and the staged update stay in place while the status is Checking. set_policy
    // relies on them to restore a status if it cancels this check.
    store_and_publish(held, UpdateStatus::checking(), false);
    return {true, generation};
}

CheckStart Updater::begin_check(bool user_asked) {
    auto held = state_.lock();
    if (held.poisoned())
        return {};
    return begin_check_locked(held, user_asked);
}

// Tests the expiry and starts the check under one lock, so the offer cannot be replaced in
// between. An expired offer does not override the policy: with "manual", the check still starts
// only when the user asked.
CheckStart Updater::recheck_expired_offer(bool user_asked) {
    auto held = state_.lock();
    if (held.poisoned() || offer_expired(*held, clock_.wall_ms()) != OfferExpiry::Expired)
        return {};
    return begin_check_locked(held, user_asked);
}

// Calling this again does no harm: the second call finds Waiting instead of Downloaded and
// publishes nothing.
void Updater::mark_waiting() {
    auto held = state_.lock();
    if (held.poisoned() || held->policy != UpdatePolicy::Automatic ||
        held->status.kind != UpdateStatus::Kind::Downloaded || !held->staged)
        return;
    store_and_publish(held, UpdateStatus::waiting(held->staged->version), false);
}

std::optional<InstallTicket> Updater::take_installable_update(bool automatic) {
    auto held = state_.lock();
    if (held.poisoned())
        return std::nullopt;
    const UpdatePolicy policy = held->policy;
    if (policy == UpdatePolicy::Never || (automatic && policy != UpdatePolicy::Automatic))
        return std::nullopt;
    if (!is_ready_to_install(held->status.kind) || !held->staged)
        return std::nullopt;
    // The expiry moment itself is already too late: with an expiry of 1000, a clock at 999 passes
    // and one at 1000 does not.
    if (clock_.wall_ms() >= held->staged->expires_at_ms)
        return std::nullopt;
    // Of two racing callers only the one that sets the flag gets a ticket.
    if (installing_.exchange(true))
        return std::nullopt;
    // The flag is set after all the other tests, because an early return past that point would
    // leave it set with no ticket to clear it. The ticket takes the current generation, so its
    // later status reports are dropped if a check or a policy change comes in between.
    return InstallTicket(*held->staged, shared_from_this(), generation_.load(), automatic);
}

void Updater::set_policy(UpdatePolicy policy) {
    auto held = state_.lock();
    if (held.poisoned())
        return;
    // A running check or download is canceled by the new generation.
    raise_generation(held);

    // The file is written before the policy in memory changes, and under the lock, so two calls
    // cannot leave the file with one choice and the memory with the other.
    if (!save_policy(data_folder_, policy)) {
        // The file may now hold anything: "never" is the only safe reading
        // until the user chooses again.
        held->policy = UpdatePolicy::Never;
        store_and_publish(held, UpdateStatus::failed(std::string(kPolicyNotSaved)), true);
        return;
    }
    held->policy = policy;

    // The step that set Checking or Downloading was superseded above and can no longer commit, so
    // its status would stay for good. It is replaced by what the state still holds: a staged
    // installer comes first, then an offer, then Idle.
    const auto kind = held->status.kind;
    if (kind == UpdateStatus::Kind::Checking || kind == UpdateStatus::Kind::Downloading) {
        if (held->staged)
            held->status = UpdateStatus::downloaded(held->staged->version);
        else if (held->offer)
            held->status = UpdateStatus::available(held->offer->manifest.version);
        else
            held->status = UpdateStatus::idle();
    }
    // "Never" withdraws the offer but keeps a finished installer and its status; only partial
    // downloads are removed. take_installable_update refuses under this policy, so the kept
    // installer can be installed only after the policy changes again. If the cleanup fails, the
    // policy stays "never", already saved, and only the status reports the failure.
    if (policy == UpdatePolicy::Never) {
        held->offer.reset();
        if (!held->staged)
            held->status = UpdateStatus::idle();
        if (auto cleaned = prepare_staging_directory(data_folder_, StagingCleanup::partials_only());
            !cleaned) {
            store_and_publish(held, UpdateStatus::failed(std::move(cleaned).error()), true);
            return;
        }
    }
    publish(held->status, true);
}

// The caller must hold the state lock if the state is the updater's own. An offer counts only
// while the status is Available, so one kept during a running check gives NoOffer. An expiry equal
// to now_ms is Expired.
OfferExpiry offer_expired(const UpdaterState& state, std::uint64_t now_ms) {
    if (state.status.kind != UpdateStatus::Kind::Available || !state.offer)
        return OfferExpiry::NoOffer;
    return now_ms >= state.offer->manifest.expires_at_ms ? OfferExpiry::Expired
                                                         : OfferExpiry::NotExpired;
}

// ---- InstallTicket ------------------------------------------------------------------

InstallTicket::InstallTicket(InstallTicket&& other) noexcept
    : staged_(std::move(other.staged_)),
      updater_(std::move(other.updater_)),
      generation_(other.generation_),
      automatic_(other.automatic_) {}

// A ticket already held here is released first, which clears the installing flag of its updater.
// Without that, overwriting the ticket would leave the flag set and block later installs.
// Assigning a ticket to itself must skip this, or it would give up its own permission.
InstallTicket& InstallTicket::operator=(InstallTicket&& other) noexcept {
    if (this != &other) {
        release();
        staged_ = std::move(other.staged_);
        updater_ = std::move(other.updater_);
        generation_ = other.generation_;
        automatic_ = other.automatic_;
    }
    return *this;
}

InstallTicket::~InstallTicket() {
    release();
}

// The exchange empties updater_, so a second release does nothing. A moved-from ticket holds a
// null pointer as well, so its destructor does not clear the flag while the new owner is still
// installing.
void InstallTicket::release() noexcept {
    if (updater_)
        std::exchange(updater_, nullptr)->installing_.store(false);
}

// Reports the failure but keeps the permission: the installing flag stays set until the ticket is
// released. Call it only on a ticket that has not been moved from, because it goes through
// updater_.
void InstallTicket::fail(std::string message) {
    updater_->set_status_for_generation(generation_, UpdateStatus::failed(std::move(message)),
                                        true);
}

void InstallTicket::return_to_waiting() {
    updater_->set_status_for_generation(generation_, UpdateStatus::waiting(staged_.version), false);
}

// ---- start-up ------------------------------------------------------------------------

std::pair<std::shared_ptr<Updater>, UpdateStatusReceiver> init_updater(
    std::filesystem::path data_folder) {
    return init_updater_with(std::move(data_folder), build_settings());
}

std::pair<std::shared_ptr<Updater>, UpdateStatusReceiver> init_updater_with(
    std::filesystem::path data_folder, const UpdaterSettings& settings) {
    // The updater keeps this reference, not a copy, so the clock must outlive it. The pointer in
    // the settings must not be null.
    const base::Clock& clock = *settings.clock;
    const auto make = [&](std::optional<UpdaterConfig> config,
                          std::shared_ptr<https::Client> client, UpdatePolicy policy,
                          UpdateStatus status) {
        auto updater = std::make_shared<Updater>(Updater::Passkey{}, data_folder, std::move(config),
                                                 std::move(client), policy, std::move(status),
                                                 clock, settings.timeouts);
        // Subscribes before the updater is moved into the pair, and before the caller can start a
        // step, so the receiver is in place for the first change.
        auto receiver = updater->subscribe_status();
        return std::pair{std::move(updater), std::move(receiver)};
    };

    // 1. Without a usable key nothing else happens: no cleanup, no policy file.
    const auto key = base::base64_decode(settings.verification_key_base64);
    // The configuration stays empty here, and that is what makes begin_check_locked refuse. The
    // "manual" policy alone would still let a check through when the user asks.
    if (!key || key->size() != 32 || !base::is_valid_ed25519_public_key(*key))
        return make(std::nullopt, nullptr, UpdatePolicy::Manual, UpdateStatus::disabled());

    // 2. The configuration.
    UpdaterConfig config;
    config.feed_url = settings.feed_origin + std::string(kFeedPath);
    config.channel = settings.channel;
    std::copy(key->begin(), key->end(), config.verification_key.begin());
    config.artifact_size_limit = kArtifactSizeLimit;
    config.plain_http_allowed = settings.plain_http_allowed;
    config.user_agent = "Walkora-Desktop/" + std::string(base::kAppVersion);

    // 3. The client: any feed or artifact host, redirects never followed.
    https::ClientSettings client_settings;
    client_settings.allow_plain_http = settings.plain_http_allowed;
    client_settings.user_agent = config.user_agent;
    client_settings.connect_timeout = kConnectTimeout;
    client_settings.ca_file = settings.ca_file;
    // The failures from here on pass the configuration along, so it is the "never" policy that
    // holds checks back while the status shows the cause.
    auto client = https::Client::build(std::move(client_settings));
    if (!client)
        return make(std::move(config), nullptr, UpdatePolicy::Never,
                    UpdateStatus::failed(std::string(kClientFailed)));

    // 4. Leftovers of earlier runs.
    if (auto cleaned = prepare_staging_directory(data_folder, StagingCleanup::full()); !cleaned)
        return make(std::move(config), nullptr, UpdatePolicy::Never,
                    UpdateStatus::failed(std::move(cleaned).error()));

    // 5. The policy the user chose.
    auto initial = read_policy_file(data_folder);
    return make(std::move(config), std::move(client), initial.policy, std::move(initial.status));
}

// The folder is created first because the writer needs it to exist; one that is already there is
// no error. A failure of either step ends in the same message, so the caller cannot tell them
// apart.
base::Status save_policy(const std::filesystem::path& data_folder, UpdatePolicy policy) {
    std::error_code error;
    std::filesystem::create_directories(data_folder, error);
    if (!error) {
        const std::string bytes = strict_json::write(SavedPolicy{std::string(policy_text(policy))});
        error = save_trust_or_policy_file(data_folder, kPolicyFileName, bytes);
    }
    if (error)
        return base::fail(std::string(kPolicyNotSaved));
    return base::ok();
}

// Takes the measurement over and closes it on each listed outcome. A superseded step is discarded
// instead of counted as a failure, because a newer step or a policy change ended it. Failed and
// Superseded both return true, so the result tells the caller only that nothing was committed.
bool finish_update_operation(operations::OperationMeasurement measurement, CommitResult outcome) {
    switch (outcome) {
        case CommitResult::Committed:
            operations::finish_operation(std::move(measurement), operations::Outcome::Success);
            return false;
        case CommitResult::Failed:
            operations::finish_operation(std::move(measurement), operations::Outcome::Failure);
            return true;
        case CommitResult::Superseded:
            operations::discard_operation(std::move(measurement));
            return true;
    }
    return true;
}

}  // namespace updates
