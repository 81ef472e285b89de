// The application identity: the 64 lower-case hexadecimal digits that key
// everything game recognition learns about an application (decisions,
// corrections, cooldowns, pauses, lookup queues), and the local-file
// identifier of executables that carry too little version information.
//
// The digest and the choice are pure functions of the record; any thread.
// `local_file_identifier` reads the file system and runs inside the blocking
// reads of `read_executable_metadata`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "native-core/application_metadata/metadata.hpp"

namespace application_metadata {

// The SHA-256, in lower-case hexadecimal, of the compact JSON array
// [1, platform, executable, product, publisher, bundle id, app version]:
// every field but the platform trimmed of white space and fully
// lower-cased, an absent field written as null. `identifier`,
// `description` and the flags never enter it.
std::string identity_digest(const Metadata& metadata);

// A Windows record with both product and publisher, or a record of another
// platform with a bundle id, is identified by its digest; any other record
// by a copy of its identifier; without one there is no identity.
std::optional<std::string> application_identity(const Metadata& metadata);

// Identifies the exact file: the SHA-256 of the compact JSON array
// ["local-file-v1", digest of `metadata`, canonical path, size, seconds,
// nanoseconds of the last write]. Moving, replacing or rewriting the file
// changes it. Nothing when the path cannot be canonicalised or read, names
// a directory or a link, was last written before 1970, or its canonical
// form is not UTF-8.
std::optional<std::string> local_file_identifier(const std::filesystem::path& path,
                                                 const Metadata& metadata);

}  // namespace application_metadata
