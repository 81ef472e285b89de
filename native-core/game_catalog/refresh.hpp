// The catalog refresh: the one task that keeps the game catalog current. At
// start-up it loads the stored copy from "recognition.sqlite" and publishes
// its index; then, while the companion may use the network, it asks the
// service for a newer catalog about once every 20 hours, sending the stored
// entity tag so that an unchanged catalog costs no download, and every 15
// minutes after a failure until a cycle succeeds.
//
// The core start-up spawns it once on the runtime; it runs until the runtime
// shuts down, or ends after the start-up load when network access is off.
// The request goes straight to the service with the catalog's own client
// and carries no credential. The download, the reading of the document and
// every storage step run on the blocking pool, one at a time; the task
// itself only decides, publishes and sleeps. It is the only writer of the
// catalog tables, the published index and the catalog status (lookup.hpp),
// and holds their write locks only to swap a value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/base/result.hpp"
#include "native-core/game_catalog/document.hpp"
#include "native-core/https/client.hpp"
#include "native-core/runtime/wait.hpp"

namespace game_catalog {

inline constexpr std::string_view kCatalogPath = "/desktop/game-catalog";
inline constexpr std::string_view kCatalogOrigin = "com.walkora.desktop:/";
// Largest catalog body, inclusive; reading stops before it grows beyond.
inline constexpr std::size_t kMaxCatalogBytes = 8'388'608;
// A stored catalog confirmed less than 20 hours ago is not asked about.
inline constexpr std::uint64_t kFreshForMs = 72'000'000;
inline constexpr std::chrono::seconds kRecheckInterval{3'600};
inline constexpr std::chrono::seconds kRetryInterval{900};
// The status when a storage step did not run to its end.
inline constexpr std::string_view kStorageTaskFailed = "Catalog storage task failed.";

// The storage steps the refresh runs (storage.hpp); tests replace one to
// make it fail in ways a real database cannot be made to.
struct StorageSteps {
    std::function<base::Result<std::optional<GameCatalog>>(const std::filesystem::path&)> load;
    std::function<base::Status(const std::filesystem::path&, std::uint64_t)> save_checked_at;
    std::function<base::Status(const std::filesystem::path&, const GameCatalog&)> persist;

    // The steps of storage.hpp.
    static StorageSteps database();
};

struct RefreshSettings {
    std::filesystem::path database;  // "recognition.sqlite" in the data folder
    bool network_access = false;
    // The catalog client (`backend::catalog_client()` in the program); null
    // when it could not be built, and every cycle then fails.
    std::shared_ptr<const https::Client> client;
    StorageSteps storage = StorageSteps::database();
};

// The task body; see the top of this file.
rt::Task<> refresh_catalog(RefreshSettings settings);
rt::Task<> refresh_catalog(std::filesystem::path database, bool network_access,
                           std::shared_ptr<const https::Client> client);

// The GET of one cycle: Accept and Origin, and If-None-Match with the
// remembered entity tag when there is one. A tag that is not header text
// (possible only in a database changed by hand) is left off, so the service
// sends the whole catalog and the tag is replaced.
https::Request catalog_request(std::string_view origin, const std::optional<std::string>& etag);

}  // namespace game_catalog
