// Shared pieces of the recognition rule tests: applications described by
// their metadata, cached decisions, and a recognition state over a real,
// empty data folder on a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "native-core/application_metadata/identity.hpp"
#include "native-core/application_metadata/metadata.hpp"
#include "native-core/classification/state.hpp"
#include "support/temp_dir.hpp"

namespace recognition_test {

using classification::Category;
using classification::Classifier;
using classification::Decision;

// 2023-11-14 22:13:20 UTC.
inline constexpr std::uint64_t kNow = 1'700'000'000;

// A Windows application with product and publisher: enough to be looked up.
inline application_metadata::Metadata described(const std::string& name,
                                                std::string publisher = "Studio") {
    application_metadata::Metadata metadata;
    metadata.executable = name + ".exe";
    metadata.product = name;
    metadata.publisher = std::move(publisher);
    return metadata;
}

// An application that says too little about itself.
inline application_metadata::Metadata bare(const std::string& name,
                                           std::optional<std::string> identifier = std::nullopt) {
    application_metadata::Metadata metadata;
    metadata.executable = name + ".exe";
    metadata.identifier = std::move(identifier);
    return metadata;
}

inline std::string digest(const application_metadata::Metadata& metadata) {
    return application_metadata::identity_digest(metadata);
}

inline Decision cached(const std::string& identity, Category category,
                       std::string source = "inference", std::uint64_t expires_at = kNow + 3'600) {
    Decision decision{.version = 1,
                      .identity = identity,
                      .category = category,
                      .confidence = 0.95,
                      .expires_at = expires_at,
                      .source = std::move(source),
                      .input_tokens = 10};
    if (decision.source.starts_with("catalog_match:") ||
        decision.source.starts_with("shared_catalog:")) {
        decision.confidence = 0.0;
        decision.input_tokens = 0;
    }
    return decision;
}

// A loaded recognition state over an empty data folder.
class Recognition : public ::testing::Test {
  protected:
    Recognition() : recognition(classification::open_recognition(dir.path())) {}

    Classifier& state() { return recognition.classifier->classifier; }
    void cache(const Decision& decision) {
        state().decisions.insert_or_assign(decision.identity, decision);
    }

    test_support::TempDir dir;
    classification::Recognition recognition;
};

}  // namespace recognition_test
