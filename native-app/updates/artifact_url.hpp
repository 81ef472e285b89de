// The rule for the addresses the updater fetches (the feed and the
// artifact it names) and the form in which the HTTP client is given them.
//
// Pure functions of their inputs: no files, no locks, no Qt. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace updates {

// Whether `url` parses as an absolute URL (WHATWG rules) without a user
// name or password, with a host, and with the scheme https (or http when
// `plain_http_allowed`).
bool is_allowed_artifact_url(std::string_view url, bool plain_http_allowed);

// The form of a URL that passed `is_allowed_artifact_url` which the HTTP
// client is given: the scheme in lower case followed by "//" whatever run of
// slashes the feed wrote (a feed may say "https:host/path"), empty
// credentials and the fragment left out, backslashes in the path made
// slashes, and spaces, controls and other bytes a URL may not carry
// percent-encoded.
std::string request_url(std::string_view url);

}  // namespace updates
