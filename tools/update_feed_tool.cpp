// update-feed-tool: the release side of the signed update feed.
//
//   update-feed-tool keygen SEED_FILE
//       Makes a key pair. The secret seed goes to SEED_FILE (created new,
//       readable by its owner only, 44 characters of base64); the public key
//       is printed, ready for the WALKORA_UPDATE_KEY build setting.
//   update-feed-tool sign SEED_FILE MANIFEST_FILE
//       Checks MANIFEST_FILE as the program will (a well-formed release
//       manifest for channel "beta", an https artifact URL without a user
//       name, an artifact within the size limit, not expired) and prints the
//       feed that carries exactly its bytes, signed; or the program's
//       sentence for the first failure, and signs nothing.
//   update-feed-tool verify PUBLIC_KEY FEED_FILE [NOW_MS]
//       Verifies a feed as the program does (channel "beta", https only, at
//       the current time unless NOW_MS is given) and prints the release, or
//       the program's sentence for the first failure.
//
// Exit status: 0 on success, 1 when a feed fails verification or a file
// cannot be used, 2 for wrong usage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "native-app/updates/feed.hpp"
#include "native-core/base/bytes.hpp"
#include "native-core/base/clock.hpp"

namespace {

constexpr std::size_t kMaxInputBytes = 1 << 20;

int usage() {
    std::cerr << "usage: update-feed-tool keygen SEED_FILE\n"
                 "       update-feed-tool sign SEED_FILE MANIFEST_FILE\n"
                 "       update-feed-tool verify PUBLIC_KEY FEED_FILE [NOW_MS]\n";
    return 2;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    std::string text = std::move(out).str();
    if (!in.good() && !in.eof())
        return std::nullopt;
    if (text.size() > kMaxInputBytes)
        return std::nullopt;
    return text;
}

std::string trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::optional<base::Ed25519Seed> read_seed(const std::string& path) {
    const auto text = read_file(path);
    if (!text)
        return std::nullopt;
    const auto bytes = base::base64_decode(trim(*text));
    if (!bytes || bytes->size() != 32)
        return std::nullopt;
    base::Ed25519Seed seed{};
    std::copy(bytes->begin(), bytes->end(), seed.begin());
    return seed;
}

int keygen(const std::string& seed_path) {
    base::Ed25519Seed seed{};
    base::fill_random(seed);
    const std::string line = base::base64_encode(seed) + "\n";
    // Created new and private: an existing seed is never overwritten.
    const int fd =
        ::open(seed_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::cerr << "The seed file could not be created: " << seed_path << "\n";
        return 1;
    }
    const bool written =
        ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
        ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written) {
        std::cerr << "The seed file could not be written: " << seed_path << "\n";
        return 1;
    }
    std::cout << base::base64_encode(base::ed25519_public_key(seed)) << "\n";
    return 0;
}

int sign(const std::string& seed_path, const std::string& manifest_path) {
    const auto seed = read_seed(seed_path);
    if (!seed) {
        std::cerr << "The seed file is missing or not 32 bytes of base64: " << seed_path << "\n";
        return 1;
    }
    const auto manifest = read_file(manifest_path);
    if (!manifest) {
        std::cerr << "The manifest could not be read: " << manifest_path << "\n";
        return 1;
    }
    if (auto parsed = updates::parse_manifest(*manifest); !parsed) {
        std::cerr << "The manifest is not a valid release manifest: " << parsed.error() << "\n";
        return 1;
    }
    // A feed that every program refuses is not worth a signature.
    const auto checked = updates::verify_manifest(*manifest, updates::UpdaterConfig{},
                                                  base::system_clock().wall_ms());
    if (!checked) {
        std::cerr << checked.error() << "\n";
        return 1;
    }
    const auto signature = base::sign_ed25519(base::as_bytes(*manifest), *seed);
    updates::Envelope envelope{base::base64_encode(base::as_bytes(*manifest)),
                               base::base64_encode(signature)};
    std::cout << updates::write_envelope(envelope) << "\n";
    return 0;
}

int verify(const std::string& key_text, const std::string& feed_path,
           const std::optional<std::string>& now_text) {
    const auto key = base::base64_decode(key_text);
    if (!key || !base::is_valid_ed25519_public_key(*key)) {
        std::cerr << "The public key is not a valid Ed25519 key in base64.\n";
        return 1;
    }
    std::uint64_t now_ms = base::system_clock().wall_ms();
    if (now_text) {
        const auto* end = now_text->data() + now_text->size();
        if (std::from_chars(now_text->data(), end, now_ms).ptr != end)
            return usage();
    }
    const auto feed = read_file(feed_path);
    if (!feed) {
        std::cerr << "The feed could not be read: " << feed_path << "\n";
        return 1;
    }
    updates::UpdaterConfig config;
    std::copy(key->begin(), key->end(), config.verification_key.begin());
    const auto release = updates::verify_feed(*feed, config, now_ms);
    if (!release) {
        std::cout << release.error() << "\n";
        return 1;
    }
    const auto& m = release->manifest;
    std::cout << "version " << m.version << "\nsequence " << m.sequence << "\nexpiresAtMs "
              << m.expires_at_ms << "\nartifactUrl " << m.artifact_url << "\nartifactBytes "
              << m.artifact_bytes << "\npayloadSha256 "
              << base::to_lower_hex(release->payload_sha256) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "keygen")
        return keygen(args[1]);
    if (args.size() == 3 && args[0] == "sign")
        return sign(args[1], args[2]);
    if ((args.size() == 3 || args.size() == 4) && args[0] == "verify")
        return verify(args[1], args[2], args.size() == 4 ? std::optional(args[3]) : std::nullopt);
    return usage();
}
