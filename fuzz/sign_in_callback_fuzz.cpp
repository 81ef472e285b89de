// The readers of outside text in the account module: the sign-in callback
// URL (with its base64url envelope), the get-session reply and the saved
// session read back from the credential vault. None may crash, and an
// accepted callback always yields a 32-character code of letters and digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "native-core/auth/credentials/account_records.hpp"
#include "native-core/auth/oauth/oauth.hpp"
#include "native-core/base/text.hpp"

namespace {

const int owner_cell = 0;

// An attempt whose state the seeds can echo: fixed, so runs are repeatable.
oauth::OAuthAttempt fixed_attempt(const base::Clock& clock) {
    oauth::OAuthAttempt attempt;
    attempt.state = "stateAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    attempt.code_verifier = "verifierAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    attempt.deadline = clock.mono() + oauth::attempt_lifetime;
    attempt.owner = auth::ServiceIdentity(&owner_cell);
    return attempt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const base::FakeClock clock;
    static const oauth::OAuthAttempt attempt = fixed_attempt(clock);

    const auto code = oauth::parse_callback(attempt, text, attempt.owner, clock);
    if (code) {
        if (code->size() != oauth::code_length)
            std::abort();
        for (const char c : *code)
            if (!base::is_ascii_alnum(c))
                std::abort();
    }
    (void)auth::parse_session_response(text);
    if (const auto session = auth::decode_saved_session(text)) {
        // What was read must write back and read again to the same record.
        const auto written = auth::encode_saved_session(*session);
        if (!written || auth::decode_saved_session(*written) != session)
            std::abort();
    }
    return 0;
}
