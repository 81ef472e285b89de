// `HostViewState`: the one record the background host writes and the main
// window draws: the service connection, the account and sign-in panel,
// local playtime and the week, validated workouts, standings, recognition
// and the session being tracked, the recognized games, the problem report,
// the preferences, the global notice, the update offer and the two device
// cards.
//
// The host keeps one instance behind its view-state mutex; a writer locks,
// clones, changes and compares, and tells the window only when the record
// changed. The window receives whole copies and compares each with the one
// it holds. So every member is copied by clone and compared by equality,
// field by field in declaration order; nothing in it is shared mutable
// state. The only shared parts are immutable: images (`SharedImage`) and the
// two maps (`SharedMap`), which equal by content and, cheaply, by identity.
//
// Texts are owned UTF-8. The host writes English sentences or locale keys;
// a sentence the window shows in the user's language is a `base::Text`,
// which carries the locale key of its translation beside it, and every copy
// handed to the window has those translated first
// (`localization::localize_snapshot_texts`).
//
// Plain data, no Qt: the host and its tests build without the UI. Any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "native-app/host/language.hpp"
#include "native-core/base/clock.hpp"
#include "native-core/base/sentence.hpp"
#include "native-core/leaderboard.hpp"

namespace host {

// ---------------------------------------------------------------- sharing

// An encoded image (an application icon is the bytes of its PNG data-URL
// text) that many records may hold at once. Never changed after it is made;
// two images are equal when their bytes are, and two references to one
// buffer are equal without comparing bytes.
class SharedImage {
  public:
    SharedImage() : bytes_(std::make_shared<const std::string>()) {}
    explicit SharedImage(std::string bytes)
        : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}

    const std::string& bytes() const { return *bytes_; }
    // Whether both hold the very same buffer.
    bool shares_with(const SharedImage& other) const { return bytes_ == other.bytes_; }

    friend bool operator==(const SharedImage& a, const SharedImage& b) {
        return a.bytes_ == b.bytes_ || *a.bytes_ == *b.bytes_;
    }

  private:
    std::shared_ptr<const std::string> bytes_;  // never null
};

// An ordered map replaced whole, never changed in place: copies share it,
// equality compares the entries (or just the identity when shared).
template <class Key, class Value>
class SharedMap {
  public:
    using Map = std::map<Key, Value, std::less<>>;

    SharedMap() : map_(empty()) {}
    explicit SharedMap(Map entries) : map_(std::make_shared<const Map>(std::move(entries))) {}

    const Map& get() const { return *map_; }
    const Map* operator->() const { return map_.get(); }
    bool shares_with(const SharedMap& other) const { return map_ == other.map_; }

    friend bool operator==(const SharedMap& a, const SharedMap& b) {
        return a.map_ == b.map_ || *a.map_ == *b.map_;
    }

  private:
    static const std::shared_ptr<const Map>& empty() {
        static const auto none = std::make_shared<const Map>();
        return none;
    }
    std::shared_ptr<const Map> map_;  // never null
};

// ---------------------------------------------------------------- recognition

// An application as recognition knows it: its identity text and the two
// numbers recognition attaches to it. The presentation lookup uses the text
// alone; every other comparison uses all three parts.
struct ApplicationKey {
    std::string identity;
    std::uint64_t number = 0;
    std::uint32_t index = 0;

    friend bool operator==(const ApplicationKey&, const ApplicationKey&) = default;
    friend auto operator<=>(const ApplicationKey&, const ApplicationKey&) = default;
};

// The recognition and tracking status, from the tracker's status.
enum class TrackingStatus : std::uint8_t {
    Off = 0,
    Waiting = 1,
    Identifying = 2,
    IdentificationPaused = 3,
    ServiceUnavailable = 4,
    GameNotIdentified = 5,
    SignInRequired = 6,
    Tracking = 7,
    Paused = 8,
    StorageError = 9,
};

// The latest recognition and tracking status.
struct RecognitionStatusView {
    bool storage_ready = false;  // false: the window shows the storage-attention text
    bool tracking_busy = false;  // a stop or resume is being applied
    TrackingStatus code = TrackingStatus::Off;
    std::optional<base::Text> detail;

    friend bool operator==(const RecognitionStatusView&, const RecognitionStatusView&) = default;
};

// An elapsed time: whole seconds and the nanoseconds below the next one
// (always below 1,000,000,000).
struct ElapsedTime {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    friend bool operator==(const ElapsedTime&, const ElapsedTime&) = default;
};

// What the window's session clock counts from: the session had lasted
// `elapsed_at_anchor` at the monotonic instant `anchor`.
struct SessionClockAnchor {
    ElapsedTime elapsed_at_anchor;
    base::MonoTime anchor{};

    friend bool operator==(const SessionClockAnchor&, const SessionClockAnchor&) = default;
};

// The game session being tracked now.
struct CurrentSessionView {
    std::uint64_t elapsed_secs = 0;  // as the tracker last reported them
    bool auto_started = false;       // the tracker started it for the foreground game
    std::uint64_t started_at_ms = 0;
    // The id the session is uploaded and its steps stored under; the stop
    // control sends it back.
    std::optional<std::string> upload_id;
    std::string app_name;      // the tracked application
    std::string title;         // else the application key
    std::string started_text;  // local "YYYY-MM-DD HH:MM" of the start
    std::optional<SessionClockAnchor> clock;
    std::optional<SharedImage> icon;  // set by the presentation pass

    friend bool operator==(const CurrentSessionView&, const CurrentSessionView&) = default;
};

// ---------------------------------------------------------------- playtime

// One finished local session.
struct PlaytimeRow {
    std::string key;         // the session id, else "<app key>:<start ms>"
    std::string title;       // else the application key
    std::string time_range;  // "HH:MM–HH:MM", local
    std::string date;        // "YYYY-MM-DD", local, of the start
    std::string app_key;
    std::uint64_t elapsed_secs = 0;
    std::uint64_t started_at_ms = 0;
    std::uint64_t ended_at_ms = 0;
    std::optional<SharedImage> icon;
    std::uint8_t end_reason = 0;  // the stored end-reason code

    friend bool operator==(const PlaytimeRow&, const PlaytimeRow&) = default;
};

struct PlaytimeLoading {
    base::Text text;
    friend bool operator==(const PlaytimeLoading&, const PlaytimeLoading&) = default;
};
struct PlaytimeRows {
    std::vector<PlaytimeRow> rows;
    friend bool operator==(const PlaytimeRows&, const PlaytimeRows&) = default;
};
struct PlaytimeEmpty {  // "No local playtime sessions yet."
    base::Text text;
    friend bool operator==(const PlaytimeEmpty&, const PlaytimeEmpty&) = default;
};
struct PlaytimeFailed {  // the load error
    base::Text text;
    friend bool operator==(const PlaytimeFailed&, const PlaytimeFailed&) = default;
};
using PlaytimeState = std::variant<PlaytimeLoading, PlaytimeRows, PlaytimeEmpty, PlaytimeFailed>;

// A drawn stretch of one day: a game session or a validated workout.
enum class SpanKind : std::uint8_t { Playtime = 0, Workout = 1 };

// The part of a span that falls on one day, in minutes of a 1440-minute day
// scaled to the day's real length; end_minute > start_minute.
struct PlaytimeDayEntry {
    std::string title;
    std::uint32_t start_minute = 0;
    std::uint32_t end_minute = 0;
    SpanKind kind = SpanKind::Playtime;

    friend bool operator==(const PlaytimeDayEntry&, const PlaytimeDayEntry&) = default;
};

// One local calendar day of the week (`calendar::group_playtime_by_day`).
struct PlaytimeDay {
    std::string date;  // "%Y-%m-%d"
    std::vector<PlaytimeDayEntry> segments;
    // Present on every day when the validated workouts are known.
    std::optional<std::uint32_t> workout_minutes;
    // Present only on the day holding the current instant: its minute 0..1440.
    std::optional<std::uint32_t> now_minute;
    std::uint32_t playtime_minutes = 0;

    friend bool operator==(const PlaytimeDay&, const PlaytimeDay&) = default;
};

// ---------------------------------------------------------------- workouts

// One validated workout.
struct WorkoutRow {
    std::string id;
    std::string date;        // local, of the start
    std::string time_range;  // "HH:MM–HH:MM", local
    std::string workout_type;
    double duration_minutes = 0;
    double overlap_minutes = 0;
    std::uint64_t started_at_ms = 0;
    std::uint64_t ended_at_ms = 0;
    std::uint32_t matches = 0;

    friend bool operator==(const WorkoutRow&, const WorkoutRow&) = default;
};

// Loaded rows; whether a cursor is present is the state's tag (0 or 1).
struct WorkoutsLoaded {
    std::vector<WorkoutRow> rows;
    std::optional<std::uint64_t> older_cursor;  // the next older page
    friend bool operator==(const WorkoutsLoaded&, const WorkoutsLoaded&) = default;
};
struct WorkoutsMessage {  // signed out, or offline
    base::Text text;
    friend bool operator==(const WorkoutsMessage&, const WorkoutsMessage&) = default;
};
struct WorkoutsLoading {
    base::Text text;
    friend bool operator==(const WorkoutsLoading&, const WorkoutsLoading&) = default;
};
struct WorkoutsNote {  // tag 4: a text the window treats as loaded; the host never sets it
    base::Text text;
    friend bool operator==(const WorkoutsNote&, const WorkoutsNote&) = default;
};
struct WorkoutsEmpty {  // "No validated workouts yet." and the like
    base::Text text;
    friend bool operator==(const WorkoutsEmpty&, const WorkoutsEmpty&) = default;
};
struct WorkoutsFailed {
    base::Text text;
    friend bool operator==(const WorkoutsFailed&, const WorkoutsFailed&) = default;
};
using WorkoutsState = std::variant<WorkoutsLoaded, WorkoutsMessage, WorkoutsLoading, WorkoutsNote,
                                   WorkoutsEmpty, WorkoutsFailed>;

// ---------------------------------------------------------------- standings

// One standings entry.
struct StandingsRow {
    std::string player_id;
    std::string display_name;  // "Name #TAG", or the name alone
    std::string region;        // the region's display name
    std::string tier_text;     // "GOLD II", or the tier alone
    std::string tier;
    std::optional<std::string> division;
    std::optional<std::string> companion_species;
    std::optional<std::string> companion_content_id;
    std::optional<std::uint32_t> workout_streak;
    double validated_minutes = 0;
    std::uint64_t total_steps = 0;
    double tft_lp = 0;
    std::uint32_t rank = 0;
    bool verified = false;
    bool is_current_player = false;

    friend bool operator==(const StandingsRow&, const StandingsRow&) = default;
};

struct StandingsMessage {
    base::Text text;
    friend bool operator==(const StandingsMessage&, const StandingsMessage&) = default;
};
struct StandingsLoading {
    base::Text text;
    friend bool operator==(const StandingsLoading&, const StandingsLoading&) = default;
};
struct StandingsLoaded {
    std::string month_text;    // "<month> (UTC)"
    std::string updated_text;  // "Updated <last updated>"
    std::vector<StandingsRow> rows;
    std::optional<std::string> current_rank_text;  // "Your current rank is #N."
    std::uint32_t total_count = 0;
    leaderboard::StandingsMetric metric = leaderboard::StandingsMetric::minutes;
    friend bool operator==(const StandingsLoaded&, const StandingsLoaded&) = default;
};
struct StandingsNote {  // variant 3: a text the window treats as loaded; the host never sets it
    base::Text text;
    friend bool operator==(const StandingsNote&, const StandingsNote&) = default;
};
struct StandingsFailed {
    base::Text text;
    friend bool operator==(const StandingsFailed&, const StandingsFailed&) = default;
};
using StandingsState = std::variant<StandingsMessage, StandingsLoading, StandingsLoaded,
                                    StandingsNote, StandingsFailed>;

// ---------------------------------------------------------------- account

struct AccountProfile {
    bool riot_linked = false;
    std::string id;
    std::string name;
    std::string email;

    friend bool operator==(const AccountProfile&, const AccountProfile&) = default;
};

// Where the account panel stands.
enum class AccountPhase : std::uint8_t {
    SignedOut = 0,  // also while the saved session is being restored
    Authenticated = 1,
    Error = 2,  // an error, or offline with a usable saved session
    CodeSent = 3,
    BrowserPending = 4,
    OfflinePreview = 5,  // the host runs without server access
};

struct AccountPanel {
    bool busy = false;
    AccountPhase phase = AccountPhase::SignedOut;
    std::optional<AccountProfile> profile;
    bool email_sign_in_available = false;
    bool google_sign_in_available = false;
    bool riot_sign_in_available = false;
    bool apple_sign_in_available = false;
    std::optional<base::Text> message;
    std::optional<std::string> code_sent_to;

    friend bool operator==(const AccountPanel&, const AccountPanel&) = default;
};

// ---------------------------------------------------------------- preferences

// The first-run introduction; the window shows it while it is Pending.
struct OnboardingPending {  // not yet known, or being saved
    std::string text;
    friend bool operator==(const OnboardingPending&, const OnboardingPending&) = default;
};
struct OnboardingKnown {
    bool complete = false;
    friend bool operator==(const OnboardingKnown&, const OnboardingKnown&) = default;
};
struct OnboardingFailed {
    std::string text;
    friend bool operator==(const OnboardingFailed&, const OnboardingFailed&) = default;
};
using OnboardingState = std::variant<OnboardingPending, OnboardingKnown, OnboardingFailed>;

// The theme choice: System follows the system's appearance.
enum class Theme : std::uint8_t { System = 0, Light = 1, Dark = 2 };

// The window's language is `resources::Language` (language.hpp), the
// locale tables' key.

struct Preferences {
    std::uint64_t theme_sequence = 0;  // the highest theme change applied
    bool open_at_login = false;
    bool open_at_login_busy = false;
    bool open_at_login_available = false;  // the start-up read has finished
    OnboardingState onboarding = OnboardingPending{};
    Theme theme = Theme::System;
    bool explicit_dark = true;  // the last explicit choice was dark
    resources::Language language = resources::Language::English;

    friend bool operator==(const Preferences&, const Preferences&) = default;
};

// The service connection check.
enum class ConnectionState : std::uint8_t {
    Connected = 0,       // "Production connected"
    Checking = 1,        // "Checking production…"
    Failed = 2,          // the failure sentence
    OfflinePreview = 3,  // "Offline preview · server access disabled"
};

// ---------------------------------------------------------------- devices

// A device state of the heart-rate and walking-pad cards.
enum class DeviceStatus : std::uint8_t {
    Idle = 0,
    Scanning = 1,
    Connecting = 2,
    Waiting = 3,
    Live = 4,
    Stale = 5,
    Reconnecting = 6,
    Disconnected = 7,
    Error = 8,
};

// A device found by a scan: the id the host connects by and the name it
// advertised, if any.
struct DeviceRow {
    std::string id;
    std::optional<std::string> name;

    friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

struct HeartRateSection {
    DeviceStatus status = DeviceStatus::Idle;
    std::vector<DeviceRow> devices;
    std::optional<DeviceRow> selected;
    std::optional<std::uint16_t> bpm;
    std::optional<std::string> message_key;

    friend bool operator==(const HeartRateSection&, const HeartRateSection&) = default;
};

// The walking-pad steps of one recorded game session.
struct SessionSteps {
    std::uint64_t steps = 0;
    bool pending = false;     // some interval is not yet shared
    bool local_only = false;  // the session itself was never shared

    friend bool operator==(const SessionSteps&, const SessionSteps&) = default;
};

struct WalkingPadSection {
    bool sharing_supported = false;
    bool sharing_enabled = false;  // the consent, for `sharing_account`
    bool sharing_change_pending = false;
    DeviceStatus status = DeviceStatus::Idle;
    std::vector<DeviceRow> devices;
    std::optional<DeviceRow> selected;
    std::optional<std::uint64_t> steps;  // the current walking-pad session
    // The account service generation the sharing fields were read for.
    std::optional<std::uint64_t> sharing_account;
    SharedMap<std::string, SessionSteps> session_steps;  // by session id
    std::uint64_t pending_sessions = 0;
    std::optional<std::string> sharing_message;  // a locale key
    std::optional<std::string> message_key;

    friend bool operator==(const WalkingPadSection&, const WalkingPadSection&) = default;
};

// ---------------------------------------------------------------- report

struct ReportIdle {
    friend bool operator==(const ReportIdle&, const ReportIdle&) = default;
};
struct ReportSending {
    friend bool operator==(const ReportSending&, const ReportSending&) = default;
};
struct ReportSent {
    friend bool operator==(const ReportSent&, const ReportSent&) = default;
};
struct ReportFailed {
    std::string text;
    friend bool operator==(const ReportFailed&, const ReportFailed&) = default;
};

struct ReportStatus {
    std::uint64_t request_id = 0;  // the report the state belongs to
    std::variant<ReportIdle, ReportSending, ReportSent, ReportFailed> state;

    friend bool operator==(const ReportStatus&, const ReportStatus&) = default;
};

// ---------------------------------------------------------------- update offer

// The update offer shown in the window; the alternative's index is the
// offer's kind (0 available, 1 downloading, 2 ready, 3 waiting).
struct UpdateAvailable {
    std::string version;
    friend bool operator==(const UpdateAvailable&, const UpdateAvailable&) = default;
};
struct UpdateDownloading {
    std::string version;
    std::uint8_t progress = 0;  // percent; the updater may report more than 100
    friend bool operator==(const UpdateDownloading&, const UpdateDownloading&) = default;
};
struct UpdateReady {
    std::string version;
    bool automatic = false;  // the update policy installs by itself
    friend bool operator==(const UpdateReady&, const UpdateReady&) = default;
};
struct UpdateWaiting {
    std::string version;
    bool automatic = false;
    friend bool operator==(const UpdateWaiting&, const UpdateWaiting&) = default;
};
using UpdateStatusView =
    std::variant<UpdateAvailable, UpdateDownloading, UpdateReady, UpdateWaiting>;

// ---------------------------------------------------------------- recognized games

struct GameRow {
    ApplicationKey key;
    std::string name;                   // the key's text until the presentation pass names it
    std::optional<std::string> reason;  // the evidence label
    std::optional<SharedImage> icon;
    std::uint8_t flag = 0;  // the discovered entry's flag byte
    bool confirmed_by_user = false;

    friend bool operator==(const GameRow&, const GameRow&) = default;
};

// Why an application is listed apart from the games.
enum class AppRowKind : std::uint8_t { ExcludedByUser = 2, Other = 3 };

struct AppRow {
    ApplicationKey key;
    std::string name;
    std::optional<SharedImage> icon;
    AppRowKind kind = AppRowKind::Other;

    friend bool operator==(const AppRow&, const AppRow&) = default;
};

struct CorrectionNotice {
    ApplicationKey key;
    base::Text message;

    friend bool operator==(const CorrectionNotice&, const CorrectionNotice&) = default;
};

struct RecognitionLoading {  // "Checking recognized games…"
    base::Text text;
    friend bool operator==(const RecognitionLoading&, const RecognitionLoading&) = default;
};
struct RecognitionLoaded {
    std::vector<GameRow> games;
    std::vector<AppRow> listed_apps;  // excluded by the user, then unknown
    std::vector<AppRow> other_apps;   // launchers, hosts and other applications
    std::optional<base::Text> note;
    std::optional<ApplicationKey> pending_correction;
    std::optional<CorrectionNotice> correction_notice;
    friend bool operator==(const RecognitionLoaded&, const RecognitionLoaded&) = default;
};
struct RecognitionFailed {  // the application list could not be read
    base::Text text;
    friend bool operator==(const RecognitionFailed&, const RecognitionFailed&) = default;
};
using RecognitionSection = std::variant<RecognitionLoading, RecognitionLoaded, RecognitionFailed>;

// ---------------------------------------------------------------- artwork

// A companion portrait, named by its content id and species (either may be
// missing), or a rank crest, named by its tier. Ordered, so that the
// artwork map can be pruned and searched.
struct CompanionArtwork {
    std::optional<std::string> content_id;
    std::optional<std::string> species;
    friend bool operator==(const CompanionArtwork&, const CompanionArtwork&) = default;
    friend auto operator<=>(const CompanionArtwork&, const CompanionArtwork&) = default;
};
struct RankCrestArtwork {
    std::string tier;
    friend bool operator==(const RankCrestArtwork&, const RankCrestArtwork&) = default;
    friend auto operator<=>(const RankCrestArtwork&, const RankCrestArtwork&) = default;
};
using ArtworkKey = std::variant<CompanionArtwork, RankCrestArtwork>;

// ---------------------------------------------------------------- the record

struct HostViewState {
    // The record a host starts with: online, or the offline preview.
    static HostViewState initial(bool online);

    bool update_announcement = false;
    std::optional<RecognitionStatusView> recognition_status;  // absent until the first report
    std::optional<CurrentSessionView> current_session;
    PlaytimeState playtime = PlaytimeLoading{};
    std::vector<PlaytimeDay> playtime_days;
    WorkoutsState workouts = WorkoutsMessage{};
    StandingsState standings = StandingsMessage{};
    AccountPanel account;
    Preferences preferences;
    ConnectionState connection = ConnectionState::Checking;
    base::Text connection_text;
    HeartRateSection heart_rate;
    WalkingPadSection walking_pad;
    ReportStatus report;
    std::optional<UpdateStatusView> update_status;
    std::optional<base::Text> notice;  // failures of background work, the offline sentence
    RecognitionSection recognition = RecognitionLoading{};
    SharedMap<ArtworkKey, SharedImage> standings_artwork;

    friend bool operator==(const HostViewState&, const HostViewState&) = default;
};

// Between a notice and the tracking diagnostics appended to it: a notice
// that carries them is shown as it is, untranslated.
inline constexpr std::string_view kDiagnosticsSeparator = "\n\nTracking control: ";

// The host's fixed sentences of the initial record and the account reset.
inline constexpr base::Sentence kLoadingPlaytime{"Loading local playtime…",
                                                 "native.host.loadingPlaytime"};
inline constexpr base::Sentence kSignInForWorkouts{"Sign in to view validated workouts.",
                                                   "native.host.signInForWorkouts"};
inline constexpr base::Sentence kWorkoutsRequireOnline{"Validated workouts require online mode.",
                                                       "native.host.workoutsRequireOnline"};
inline constexpr base::Sentence kOpenStandings{"Open standings to load the public leaderboard.",
                                               "native.host.openStandings"};
inline constexpr base::Sentence kOfflineStandings{
    "Standings are unavailable in offline preview mode.", "native.host.offlineStandings"};
// The locale's own wording is shorter: "Offline preview".
inline constexpr base::Sentence kOfflineNotice{
    "Native Preview is offline. Server standings, fitness history, and sign-in are unavailable.",
    "native.host.offlineNotice"};
// The locale's own wording: "Checking connection…".
inline constexpr base::Sentence kCheckingProduction{"Checking production…",
                                                    "desktop.checkingConnection"};
inline constexpr base::Sentence kOfflineConnection{"Offline preview · server access disabled",
                                                   "native.host.offlineConnection"};
inline constexpr base::Sentence kCheckingGames{"Checking recognized games…",
                                               "native.host.checkingGames"};

}  // namespace host
