/*
 * Turns a downloaded, signed installer into a running process that waits for this program's
 * permission. launch_staged_installer verifies the staged file, copies it into a sealed memory
 * file, checks the installation and passes the copy to run_installer_handoff_from, which creates
 * the signal files, starts the installer and waits for ready. The resulting InstallerHandoff
 * carries the shared state: its destructor cancels while the hand-off is pending and removes the
 * signal folder. authorize_handoff must follow while the installer is still alive, and it consumes
 * the record.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "native-app/platform/installer_launcher.hpp"
#include "native-app/update_install/update_install.hpp"
#include "native-app/updates/telemetry.hpp"
#include "native-core/base/bytes.hpp"
#include "native-core/base/files/fd.hpp"
#include "native-core/operations.hpp"
#include "native-core/platform/registry.hpp"

namespace update_install {
namespace {

// These texts are the whole of what a failure reports; errno is not carried along. kInUse is
// shared by the second open, the memory file, the copying and the sealing.
constexpr std::string_view kInUse = "The staged installer is in use or unavailable.";
constexpr std::string_view kInstallerUnavailable = "The staged installer is unavailable.";
constexpr std::string_view kLengthInvalid = "The staged installer length is invalid.";
constexpr std::string_view kReadFailed = "The staged installer could not be read.";
constexpr std::string_view kTooLarge = "The staged installer is too large.";
constexpr std::string_view kGrew = "The staged installer grew after verification.";
constexpr std::string_view kChanged = "The staged installer changed after download.";
constexpr std::string_view kNoId = "The system could not identify the installer handoff.";
constexpr std::string_view kNotCreated = "The system could not create the update handoff.";
constexpr std::string_view kExists = "The update handoff already exists.";
constexpr std::string_view kInvalidSource = "The installer location or source is invalid.";
constexpr std::string_view kNoAcknowledge = "The installer did not acknowledge the update handoff.";
constexpr std::string_view kStopped = "The installer stopped before the handoff.";
constexpr std::string_view kNotAuthorized = "The system could not authorize the installer handoff.";
constexpr std::string_view kHandoffLocationUnavailable =
    "The installed application location is unavailable.";

// The read buffer of this size lies on the stack in verify_installer_bytes, so a larger value
// needs more stack on the calling thread.
constexpr std::size_t kChunk = 65'536;

// Sets a signal: one byte, then the close that wakes its watchers.
bool set_event(base::UniqueFd& event) {
    // A signal can be set once: the descriptor is closed below even when the write fails, so a
    // second call ends here with false.
    if (!event.valid())
        return false;
    const ssize_t wrote =
        base::retry_on_interrupt([&] { return ::pwrite(event.get(), "1", 1, 0); });
    event.reset();
    return wrote == 1;
}

// A signal counts as set when its file has a size above zero. Looking at the size instead of
// reading leaves the signal set, so the test can be repeated.
bool event_is_set(int event) {
    struct stat info {};
    return ::fstat(event, &info) == 0 && info.st_size > 0;
}

bool process_ended(int process) {
    // The descriptor is a pidfd, which becomes readable when its process ends. The zero timeout
    // makes this a test, not a wait.
    pollfd probe{process, POLLIN, 0};
    const int ready = ::poll(&probe, 1, 0);
    return ready != 0;  // ended, or the test itself failed
}

}  // namespace

base::Status verify_installer_bytes(int source, const updates::StagedUpdate& staged, int copy) {
    base::Sha256 hasher;
    std::array<std::uint8_t, kChunk> buffer{};
    std::uint64_t count = 0;
    // The offset is passed with each read, so a call starts at byte 0 even for the memory file
    // that was just written through the same descriptor.
    std::uint64_t offset = 0;
    for (;;) {
        const auto got = base::read_at(source, offset, buffer);
        if (!got)
            return base::fail(std::string(kReadFailed));
        if (*got == 0)
            break;
        const auto n = static_cast<std::uint64_t>(*got);
        // Tested before the addition, because an unsigned sum would wrap to a small number and
        // slip under the length test below.
        if (count > UINT64_MAX - n)
            return base::fail(std::string(kTooLarge));
        count += n;
        // Comes before hashing and copying, so a chunk that crosses the signed length never
        // reaches the copy. With a signed length of 100,000 and full reads, the counts are 65,536
        // and then 100,000, and the next read returns 0. One extra byte makes the second count
        // 100,001, which fails here.
        if (count > staged.artifact_length)
            return base::fail(std::string(kGrew));
        hasher.update(base::ByteView(buffer.data(), *got));
        // A failed write leaves a partial copy behind; the caller must drop it, as
        // launch_staged_installer does by returning.
        if (copy >= 0 && base::write_all(copy, std::span(buffer.data(), *got)))
            return base::fail(std::string(kInUse));
        offset += n;
    }
    // Only a short file or a different digest can get here and fail, since a longer one was
    // refused inside the loop.
    if (count != staged.artifact_length || hasher.finish() != staged.artifact_sha256)
        return base::fail(std::string(kChanged));
    return base::ok();
}

namespace {

// Opens the staged installer without following a link and checks that it
// is a plain file of the signed length.
base::Result<base::UniqueFd> open_staged(const updates::StagedUpdate& staged) {
    struct stat info {};
    if (::lstat(staged.path.c_str(), &info) != 0)
        return base::fail(std::string(kInstallerUnavailable));
    // lstat describes a link itself, so a symbolic link is not a regular file and fails here with
    // the length message. The size test is an early exit; verify_installer_bytes counts the bytes
    // it really reads.
    if (!S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != staged.artifact_length)
        return base::fail(std::string(kLengthInvalid));
    // O_NOFOLLOW repeats the link rule at the open itself, in case the name has become a link
    // since the lstat.
    base::UniqueFd file(::open(staged.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid())
        return base::fail(std::string(kInstallerUnavailable));
    return file;
}

// Waits, with the watchdog running, for the launcher's start.
base::Result<platform::StartedInstaller> start_watched(int program,
                                                       std::span<const std::string> argv,
                                                       const InstallEnvironment& env) {
    std::mutex mutex;
    std::condition_variable returned_cv;
    bool returned = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // The predicate handles both a start that returned before this thread began waiting and a
        // spurious wake. The callback runs only if the full time passes with returned still false.
        if (!returned_cv.wait_for(lock, env.prompt_watchdog, [&] { return returned; })) {
            // Unlocked first so that the starting thread can set returned while the callback runs.
            // The join below still waits for the callback to finish.
            lock.unlock();
            if (env.on_slow_prompt)
                env.on_slow_prompt();
        }
    });
    const auto started_at = std::chrono::steady_clock::now();
    auto started = env.launcher->start(program, argv);
    const auto took = std::chrono::steady_clock::now() - started_at;
    {
        // Set under the mutex; otherwise the change could fall between the watchdog's test and its
        // sleep, and the notification would be lost.
        std::lock_guard lock(mutex);
        returned = true;
    }
    returned_cv.notify_one();
    watchdog.join();

    // Only a slow start records its final outcome. With the default of 15 seconds, a start that
    // takes 20 calls on_slow_prompt at about 15 and adds success or failure at 20, while one that
    // takes 3 records nothing here.
    if (took >= env.prompt_watchdog) {
        if (started)
            (void)updates::append_update_telemetry(
                {operations::Operation::UpdatePrompt, operations::Outcome::Success, std::nullopt});
        else
            operations::finish_operation(
                operations::begin_operation(operations::Operation::UpdatePrompt),
                operations::Outcome::Failure);
    }
    if (!started)
        return base::fail(std::string(platform::kInstallerNotStarted));
    // A reported start without a usable pid and process descriptor is refused, because the wait
    // for ready and the later authorization both poll that descriptor.
    if (started->pid <= 0 || !started->process.valid())
        return base::fail(std::string(platform::kNoInstallerProcess));
    return started;
}

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

}  // namespace

// Four fixed names plus four libraries times three suffixes give the sixteen. check_installation
// hands them to its script as the trailing arguments, so a name added here also blocks a hand-off
// when it is present.
std::vector<std::string> recovery_file_names() {
    std::vector<std::string> names{"Walkora.previous.exe", "Walkora.failed.exe",
                                   "Walkora.update.exe", std::string(kPendingVersionName)};
    for (const char* library :
         {"msvcp140.dll", "msvcp140_1.dll", "vcruntime140.dll", "vcruntime140_1.dll"})
        for (const char* suffix : {".previous", ".failed", ".update"})
            names.push_back(std::string(library) + suffix);
    return names;
}

// Each of these five also appears in recovery_file_names; keep the two lists in step, or a
// leftover copy could block the next hand-off.
std::vector<std::string> previous_copy_names() {
    return {"Walkora.previous.exe", "msvcp140.dll.previous", "msvcp140_1.dll.previous",
            "vcruntime140.dll.previous", "vcruntime140_1.dll.previous"};
}

InstallEnvironment InstallEnvironment::system() {
    InstallEnvironment env;
    // The environment stores plain pointers and owns neither object, so both must outlive it. The
    // deadlines and optional paths keep their defaults.
    env.registry = &platform::system_registry();
    env.launcher = &platform::system_installer_launcher();
    env.on_slow_prompt = [] {
        operations::finish_operation(
            operations::begin_operation(operations::Operation::UpdatePrompt),
            operations::Outcome::Unavailable);
    };
    return env;
}

base::Result<std::filesystem::path> running_executable(const InstallEnvironment& env) {
    if (env.running_executable)
        return *env.running_executable;
    std::error_code error;
    // Reads the text of the link without resolving it further. Linux appends " (deleted)" to it
    // once the running file has been unlinked, and such a path no longer matches the installed one
    // in check_installation.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !path.is_absolute())
        return base::fail(std::string(kHandoffLocationUnavailable));
    return path;
}

// ---- the record ----------------------------------------------------------------------

InstallerHandoff::InstallerHandoff(InstallerHandoff&& other) noexcept
    : pending_(std::exchange(other.pending_, false)),
      id_(std::move(other.id_)),
      folder_(std::move(other.folder_)),
      pid_(std::exchange(other.pid_, -1)),
      folder_fd_(std::move(other.folder_fd_)),
      cancellation_(std::move(other.cancellation_)),
      process_(std::move(other.process_)),
      permission_(std::move(other.permission_)) {}

InstallerHandoff& InstallerHandoff::operator=(InstallerHandoff&& other) noexcept {
    if (this != &other) {
        // The hand-off held so far is cancelled and cleaned up before its fields are overwritten;
        // otherwise its installer would get no cancellation and its folder would stay. The
        // self-assignment test keeps this from destroying the very record being moved.
        release();
        // The source must stop being pending. With its descriptors moved out as well, its own
        // release() finds nothing to do.
        pending_ = std::exchange(other.pending_, false);
        id_ = std::move(other.id_);
        folder_ = std::move(other.folder_);
        pid_ = std::exchange(other.pid_, -1);
        folder_fd_ = std::move(other.folder_fd_);
        cancellation_ = std::move(other.cancellation_);
        process_ = std::move(other.process_);
        permission_ = std::move(other.permission_);
    }
    return *this;
}

InstallerHandoff::~InstallerHandoff() {
    release();
}

void InstallerHandoff::release() noexcept {
    // Clearing the flag in the same step makes a repeated release() harmless. The cancellation
    // byte is written before the names are removed below.
    if (std::exchange(pending_, false))
        (void)set_event(cancellation_);
    // Closes a signal that was not set. Without a byte the file stays empty, so this alone does
    // not count as a cancellation.
    cancellation_.reset();
    permission_.reset();
    if (process_.valid()) {
        // Collects an installer that has already ended; one still running
        // goes on without us.
        siginfo_t info{};
        (void)::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process_.get()), &info,
                       WEXITED | WNOHANG);
        process_.reset();
    }
    // The installer holds its own descriptors of the signals it watches;
    // the names are of no further use to anyone. Removed through the
    // folder's descriptor, and only the names this program created.
    if (folder_fd_.valid()) {
        // Failures are ignored because a hand-off that broke off early may have created only some
        // of the names. They must go before the rmdir, which removes only an empty folder.
        for (const auto& name :
             {ready_event_name(id_), permission_event_name(id_), cancellation_event_name(id_)})
            (void)::unlinkat(folder_fd_.get(), name.c_str(), 0);
        folder_fd_.reset();
        (void)::rmdir(folder_.c_str());
    }
}

// ---- names and arguments -------------------------------------------------------------

std::string new_handoff_id() {
    // Sixteen bytes become 32 hexadecimal digits, the length run_installer_handoff_from insists
    // on.
    const auto bytes = base::random_bytes(16);
    return base::to_lower_hex(base::ByteView(bytes.data(), bytes.size()));
}

std::string ready_event_name(std::string_view id) {
    return fmt::format("Walkora.Update.{}.Ready", id);
}
std::string permission_event_name(std::string_view id) {
    return fmt::format("Walkora.Update.{}.Permission", id);
}
std::string cancellation_event_name(std::string_view id) {
    return fmt::format("Walkora.Update.{}.Cancellation", id);
}

// The program path is not included; the caller puts it in front as argv[0].
std::vector<std::string> installer_arguments(std::uint32_t process_id, std::string_view id) {
    return {"/S", "/UPDATE", fmt::format("/COMPANION_PID={}", process_id),
            fmt::format("/HANDOFF={}", id), "/RELAUNCH"};
}

base::Result<base::UniqueFd> create_handoff_event(int folder, std::string_view name) {
    const std::string text(name);
    // A NUL would cut the name short at the system call, and a slash could lead out of the folder
    // the descriptor stands for.
    if (has_nul(name) || text.empty() || text.find('/') != std::string::npos)
        return base::fail(std::string(kInvalidSource));
    // O_EXCL makes an existing name fail instead of being reused, so a new signal always starts
    // empty, that is, unset.
    base::UniqueFd event(
        ::openat(folder, text.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!event.valid())
        return base::fail(std::string(errno == EEXIST ? kExists : kNotCreated));
    return event;
}

// ---- re-verification -----------------------------------------------------------------

base::Status reverify_staged_installer(const updates::StagedUpdate& staged) {
    auto file = open_staged(staged);
    if (!file)
        return tl::unexpected(file.error());
    return verify_installer_bytes(file->get(), staged, -1);
}

// ---- the hand-off --------------------------------------------------------------------

base::Result<InstallerHandoff> run_installer_handoff_from(
    int program, const std::filesystem::path& installer_path, const InstallEnvironment& env) {
    // 1. The id and the private folder of the signals.
    const std::string id = new_handoff_id();
    if (id.size() != 32)
        return base::fail(std::string(kNoId));
    // The environment's folder wins over XDG_RUNTIME_DIR. If neither is given the path stays empty
    // and is refused below, as is a relative one; there is no fallback folder.
    std::filesystem::path runtime;
    if (env.runtime_folder) {
        runtime = *env.runtime_folder;
    } else if (const char* value = std::getenv("XDG_RUNTIME_DIR")) {
        runtime = value;
    }
    if (runtime.empty() || !runtime.is_absolute())
        return base::fail(std::string(kNotCreated));
    const auto folder_path = runtime / ("walkora-update-" + id);
    // mkdir fails on any existing entry, so success means this call made the folder.
    if (::mkdir(folder_path.c_str(), 0700) != 0)
        return base::fail(std::string(errno == EEXIST ? kExists : kNotCreated));
    base::UniqueFd folder(
        ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    // No record owns the folder yet, so it has to be removed by hand on this path.
    if (!folder.valid()) {
        (void)::rmdir(folder_path.c_str());
        return base::fail(std::string(kNotCreated));
    }

    // From here every way out drops or hands back the record, which removes
    // the folder when the hand-off ends.
    InstallerHandoff handoff;
    handoff.id_ = id;
    handoff.folder_ = folder_path;
    // Holding this descriptor is what makes release() remove the folder, so the id and path it
    // needs are filled in first.
    handoff.folder_fd_ = std::move(folder);
    const int folder_fd = handoff.folder_fd_.get();

    // 2. The three signals, in this order.
    auto ready = create_handoff_event(folder_fd, ready_event_name(id));
    if (!ready)
        return tl::unexpected(ready.error());
    auto permission = create_handoff_event(folder_fd, permission_event_name(id));
    if (!permission)
        return tl::unexpected(permission.error());
    auto cancellation = create_handoff_event(folder_fd, cancellation_event_name(id));
    if (!cancellation)
        return tl::unexpected(cancellation.error());
    // The ready signal stays local because only the wait below reads it. The other two live in the
    // record, since they are set after this function returns.
    handoff.permission_ = std::move(*permission);
    handoff.cancellation_ = std::move(*cancellation);

    // Watched before the start, so that no ready can slip past.
    base::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    // IN_NONBLOCK is needed by the draining loop below, which would otherwise block once the queue
    // is empty.
    if (!watch.valid() ||
        ::inotify_add_watch(watch.get(), folder_path.c_str(), IN_CLOSE_WRITE | IN_MODIFY) < 0)
        return base::fail(std::string(kNotCreated));

    // 3. The arguments.
    const std::string path_text = installer_path.string();
    if (has_nul(path_text))
        return base::fail(std::string(kInvalidSource));
    std::vector<std::string> argv{path_text};
    for (auto& argument : installer_arguments(static_cast<std::uint32_t>(::getpid()), id))
        argv.push_back(std::move(argument));

    // 4. The start, under the watchdog.
    auto started = start_watched(program, argv, env);
    if (!started)
        return tl::unexpected(started.error());
    handoff.pid_ = started->pid;
    handoff.process_ = std::move(started->process);
    // Set only now that a process exists to be told. Failures before this point clean up without
    // writing a cancellation.
    handoff.pending_ = true;

    // 5. Ready, the installer's end, or the deadline, whichever comes first;
    // only ready counts. Failing here drops the pending record: cancellation.
    const auto deadline = std::chrono::steady_clock::now() + env.ready_deadline;
    for (;;) {
        // Tested before the process, so an installer that set ready and then ended still counts as
        // ready here; authorize_handoff notices its end.
        if (event_is_set(ready->get()))
            break;
        if (process_ended(handoff.process_.get()))
            return base::fail(std::string(kNoAcknowledge));
        // Recomputed on each pass, so unrelated wakes do not extend the deadline. With the default
        // 10,000 ms, a wake after 3 seconds leaves 7,000. A remainder under one millisecond is cut
        // to 0 and ends the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return base::fail(std::string(kNoAcknowledge));
        std::array<pollfd, 2> waits{pollfd{watch.get(), POLLIN, 0},
                                    pollfd{handoff.process_.get(), POLLIN, 0}};
        const int woke = ::poll(waits.data(), waits.size(), static_cast<int>(left.count()));
        // An interrupted poll falls through with revents still zero and simply goes round again.
        if (woke < 0 && errno != EINTR)
            return base::fail(std::string(kNoAcknowledge));
        // The events' contents do not matter, since the file's size decides. They must be read
        // off, though, or the next poll would return at once and the loop would spin.
        if (waits[0].revents & POLLIN) {
            std::array<char, 4096> drain{};
            while (::read(watch.get(), drain.data(), drain.size()) > 0) {
            }
        }
    }
    return handoff;
}

// The order matters: the second verification fills the copy, sealing needs the copy complete, and
// the third verification reads what will be executed. Without a startup version,
// check_installation requires that no recovery name is present. On success the caller gets a
// record that is still pending.
base::Result<InstallerHandoff> launch_staged_installer(const updates::StagedUpdate& staged,
                                                       const InstallEnvironment& env) {
    // 1. The file as it lies.
    if (auto checked = reverify_staged_installer(staged); !checked)
        return tl::unexpected(checked.error());
    // 2. Held open from here on, and copied while it is hashed again into a
    // sealed memory file: what runs is exactly the bytes that were verified,
    // whatever happens to the file afterwards.
    auto held = open_staged(staged);
    if (!held)
        return base::fail(std::string(kInUse));
    // MFD_ALLOW_SEALING has to be given at creation; without it the F_ADD_SEALS below is refused.
    base::UniqueFd copy(::memfd_create("walkora-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!copy.valid())
        return base::fail(std::string(kInUse));
    // 3. The second verification, into the copy.
    if (auto checked = verify_installer_bytes(held->get(), staged, copy.get()); !checked)
        return tl::unexpected(checked.error());
    // Added after the copying because F_SEAL_WRITE forbids further writes. F_SEAL_SEAL then fixes
    // the set of seals itself.
    if (::fcntl(copy.get(), F_ADD_SEALS,
                F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return base::fail(std::string(kInUse));
    // 4. The installation check.
    if (auto checked = check_installation(staged.path, std::nullopt, env); !checked)
        return tl::unexpected(checked.error());
    // 5. The sealed copy once more, as it will run.
    if (auto checked = verify_installer_bytes(copy.get(), staged, -1); !checked)
        return tl::unexpected(checked.error());
    // 6. The hand-off.
    return run_installer_handoff_from(copy.get(), staged.path, env);
}

// Taken by value, so the record is destroyed on return either way. On a failure it is still
// pending, and its destructor sets the cancellation.
base::Status authorize_handoff(InstallerHandoff handoff) {
    if (!handoff.process_.valid() || process_ended(handoff.process_.get()))
        return base::fail(std::string(kStopped));
    if (!set_event(handoff.permission_))
        return base::fail(std::string(kNotAuthorized));
    // Closed without a byte, so the cancellation stays unset. Clearing pending_ afterwards matters
    // too: the destructor then only cleans up and does not try to cancel an installer that has its
    // permission.
    handoff.cancellation_.reset();
    handoff.pending_ = false;
    return base::ok();
}

}  // namespace update_install
