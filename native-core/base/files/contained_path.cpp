#include "native-core/base/files/contained_path.hpp"

#include <algorithm>
#include <system_error>

namespace base {

std::optional<std::filesystem::path> join_inside(const std::filesystem::path& base,
                                                 std::string_view relative) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path root = fs::canonical(base, error);
    if (error)
        return std::nullopt;

    // A colon names a drive or a stream on the other program's platform; a
    // NUL would cut the path short in the system call.
    if (relative.empty() || relative.find_first_of(std::string_view(":\0", 2)) != relative.npos ||
        relative.front() == '/' || relative.front() == '\\')
        return std::nullopt;

    fs::path joined = root;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(relative.find_first_of("/\\", start), relative.size());
        const std::string_view piece = relative.substr(start, end - start);
        if (piece.empty() || piece == "." || piece == "..")
            return std::nullopt;
        joined /= fs::path(piece);
        if (end == relative.size())
            break;
        start = end + 1;
    }

    const fs::path resolved = fs::canonical(joined, error);
    if (error)
        return std::nullopt;
    // Component-wise, so that "/games/a" does not count as inside "/games/ab"
    // nor the reverse.
    const auto [root_end, _] =
        std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (root_end != root.end())
        return std::nullopt;
    return resolved;
}

}  // namespace base
