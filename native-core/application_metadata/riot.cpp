/*
 * Decides whether an executable is the genuine TFT gameplay program and, if so, returns its
 * version strings. A check opens the file once, compares the descriptor's resolved path with the
 * expected install path, and then asks a locked cache keyed by the file's identity. On a miss, the
 * signer is verified first and the version strings are read and compared after that. Both accepted
 * and refused results are cached for a limited time.
 */
#include "native-core/application_metadata/riot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "native-core/application_metadata/pe_resources.hpp"
#include "native-core/base/files/file_lock.hpp"
#include "native-core/base/text.hpp"
#include "native-core/launcher_libraries/riot_products.hpp"
#include "native-core/platform/known_folders.hpp"
#include "native-core/platform/signer.hpp"

namespace application_metadata {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view gameplay_name = "tftclient-win64-shipping.exe";
constexpr std::string_view client_name = "tftclient.exe";

constexpr std::size_t first_path_buffer = 512;
constexpr std::size_t max_final_path = 32768;

// The path the open descriptor leads to now, links resolved. A file that
// was deleted meanwhile reads as its old path with " (deleted)" appended,
// which no install path matches.
std::optional<fs::path> final_path(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::vector<char> buffer(first_path_buffer);
    for (;;) {
        // readlink cuts a long path silently and adds no terminator. A result that fills the
        // buffer may therefore be incomplete, and the loop doubles the buffer and reads again;
        // only a shorter result is taken as whole.
        const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (length <= 0 || static_cast<std::size_t>(length) > max_final_path)
            return std::nullopt;
        if (static_cast<std::size_t>(length) < buffer.size())
            return fs::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
        if (buffer.size() > max_final_path)
            return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

// Device and inode identify the file, while size and the two times reveal a change to it. A
// rewritten file thus gets a new key and misses the cache, even at the same path.
std::optional<FileKey> file_key(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    FileKey key;
    key.device = status.st_dev;
    key.inode = status.st_ino;
    key.change_sec = status.st_ctim.tv_sec;
    key.change_nsec = status.st_ctim.tv_nsec;
    key.modify_sec = status.st_mtim.tv_sec;
    key.modify_nsec = status.st_mtim.tv_nsec;
    key.size = static_cast<std::uint64_t>(status.st_size);
    return key;
}

}  // namespace

// Expired entries go first, so a hit is younger than the lifetime. A hit does not renew its
// entry's time, which means a file in constant use is still verified again. The caller must hold
// the cache's lock for the whole call.
std::optional<VersionStrings> SignatureCache::answer(
    const FileKey& key, base::MonoTime now,
    const std::function<std::optional<VersionStrings>()>& verify) {
    std::erase_if(entries_, [&](const Entry& entry) {
        return now - entry.recorded_at >= signature_cache_lifetime;
    });
    const auto hit = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return entry.key == key; });
    if (hit != entries_.end())
        return hit->result;
    // An empty result is stored too, so a refused file is not verified again at each call. If
    // verify throws, nothing is recorded.
    std::optional<VersionStrings> result = verify();
    if (entries_.size() >= signature_cache_capacity)
        entries_.pop_front();
    entries_.push_back(Entry{now, key, result});
    return result;
}

GuardedSignatureCache& gameplay_signature_cache() {
    // Created on first use and shared by the whole process, so separate callers profit from each
    // other's checks.
    static GuardedSignatureCache cache;
    return cache;
}

RiotSources RiotSources::system() {
    return {&platform::system_known_folders(), &platform::system_signer(), &base::system_clock(),
            &gameplay_signature_cache()};
}

// Compares the whole string, so file_name must be a bare name; a path with folders does not match.
bool is_tft_gameplay_name(std::string_view file_name) {
    return base::ascii_equal_ignore_case(file_name, gameplay_name);
}

bool is_tft_client_name(std::string_view file_name) {
    return base::ascii_equal_ignore_case(file_name, client_name);
}

std::optional<VersionStrings> check_gameplay_executable(const fs::path& path,
                                                        const RiotSources& sources) {
    const auto folder = launcher_libraries::riot_metadata_folder(*sources.known_folders);
    if (!folder)
        return std::nullopt;
    // The descriptor stays open to the end, so every step below sees one
    // and the same file even if the path is replaced meanwhile. Never
    // blocks on a FIFO; anything but a regular file is refused by its key.
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid())
        return std::nullopt;
    const auto opened = final_path(fd.get());
    // The resolved path is tested, not the one passed in, so a link inside the install folder that
    // leads elsewhere is refused.
    if (!opened || !launcher_libraries::riot_product_contains(
                       *folder, *opened, launcher_libraries::tft_gameplay_relative_path))
        return std::nullopt;
    const auto key = file_key(fd.get());
    if (!key)
        return std::nullopt;

    // The lock is held while the verification runs. A second caller with the same file waits and
    // then finds the stored answer, but callers with other files wait as well.
    auto cache = sources.cache->lock();
    if (cache.poisoned())
        return std::nullopt;
    return cache->answer(*key, sources.clock->mono(), [&] {
        return has_tft_version_strings(fd.get(), *opened, *sources.signer);
    });
}

// The signature comes first, so strings are not read from a file that fails it. Product and file
// description must both match exactly; company and product version are returned without being
// compared.
std::optional<VersionStrings> has_tft_version_strings(int fd, const fs::path& path,
                                                      platform::Signer& signer) {
    if (!is_riot_signed(fd, path, signer))
        return std::nullopt;
    auto strings = load_version_api(fd);
    if (!strings || strings->product != tft_version_name ||
        strings->file_description != tft_version_name)
        return std::nullopt;
    return strings;
}

// Both names must equal the expected one exactly, including case; no verified signer counts as a
// refusal.
bool is_riot_signed(int fd, const fs::path& path, platform::Signer& signer) {
    const auto names = signer.verified_signer(fd, path);
    return names && names->common_name == riot_signer_name &&
           names->organisation == riot_signer_name;
}

// Succeeds whenever a version block can be read, even if fields in it are missing; the caller's
// comparison rejects those.
std::optional<VersionStrings> load_version_api(int fd) {
    const auto block = read_version_block(fd);
    if (!block)
        return std::nullopt;
    return read_version_strings(*block);
}

}  // namespace application_metadata
