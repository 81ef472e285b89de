// The start-at-login registry held in memory: each value is stored with its
// exact type and bytes, so a test can plant odd-length, oversized, wrongly
// typed or NUL-padded values. Failures are injected per key and operation,
// a hook can change a value between the two reads of one query, and the
// count of open keys shows that every key is closed again.
//
// Header-only: it needs the host's interface, which the core's test
// support does not link.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native-app/host/preferences/platform/startup_registry.hpp"

namespace test_support {

class MemoryStartupRegistry final : public platform::StartupRegistry {
  public:
    struct Value {
        platform::RegistryValueType type = platform::RegistryValueType::String;
        std::vector<std::uint8_t> bytes;
        bool operator==(const Value&) const = default;
    };

    // ---- what the hive holds
    std::set<platform::StartupKey> keys;
    std::map<std::pair<platform::StartupKey, std::string>, Value> values;

    // ---- injected failures
    std::set<platform::StartupKey> fail_open;    // open fails (not as missing)
    std::set<platform::StartupKey> fail_create;  // create fails
    std::set<platform::StartupKey> fail_query;   // every query fails
    std::set<platform::StartupKey> fail_set;     // writing a value fails
    std::set<platform::StartupKey> fail_delete;  // deleting a value fails
    // Runs once, right after the next query that asked for the size only.
    std::function<void()> after_size_query;

    // ---- what happened
    int open_keys = 0;  // keys opened and not yet closed
    int writes = 0;     // successful set_value and delete_value calls

    void put(platform::StartupKey key, platform::RegistryValueType type,
             std::vector<std::uint8_t> bytes, std::string name = "Walkora") {
        keys.insert(key);
        values[{key, std::move(name)}] = Value{type, std::move(bytes)};
    }
    // Stores `text` (ASCII) as UTF-16LE followed by `nuls` NUL units.
    void put_string(platform::StartupKey key, std::string_view text, int nuls = 1,
                    platform::RegistryValueType type = platform::RegistryValueType::String) {
        put(key, type, utf16le(text, nuls));
    }
    const Value* find(platform::StartupKey key, const std::string& name = "Walkora") const {
        const auto it = values.find({key, name});
        return it == values.end() ? nullptr : &it->second;
    }

    static std::vector<std::uint8_t> utf16le(std::string_view text, int nuls = 1) {
        std::vector<std::uint8_t> bytes;
        for (const char c : text) {
            bytes.push_back(static_cast<std::uint8_t>(c));
            bytes.push_back(0);
        }
        bytes.insert(bytes.end(), static_cast<std::size_t>(nuls) * 2, 0);
        return bytes;
    }

    platform::OpenedKey open_key(platform::StartupKey key, platform::KeyAccess) override {
        if (fail_open.contains(key))
            return {.answer = platform::RegistryAnswer::Failed};
        if (!keys.contains(key))
            return {.answer = platform::RegistryAnswer::Missing};
        return {.answer = platform::RegistryAnswer::Ok, .key = std::make_unique<Key>(*this, key)};
    }

    std::unique_ptr<platform::StartupRegistryKey> create_key(platform::StartupKey key) override {
        if (fail_create.contains(key))
            return nullptr;
        keys.insert(key);
        return std::make_unique<Key>(*this, key);
    }

  private:
    class Key final : public platform::StartupRegistryKey {
      public:
        Key(MemoryStartupRegistry& hive, platform::StartupKey key) : hive_(hive), key_(key) {
            ++hive_.open_keys;
        }
        Key(const Key&) = delete;
        Key& operator=(const Key&) = delete;
        ~Key() override { --hive_.open_keys; }

        platform::ValueQuery query_value(std::string_view name,
                                         std::span<std::uint8_t> buffer) override {
            if (hive_.fail_query.contains(key_))
                return {.answer = platform::RegistryAnswer::Failed};
            const Value* value = hive_.find(key_, std::string(name));
            if (value == nullptr)
                return {.answer = platform::RegistryAnswer::Missing};
            const platform::ValueQuery answer{.answer = platform::RegistryAnswer::Ok,
                                              .type = value->type,
                                              .size = value->bytes.size()};
            if (!buffer.empty() && buffer.size() >= value->bytes.size())
                std::copy(value->bytes.begin(), value->bytes.end(), buffer.begin());
            if (buffer.empty() && hive_.after_size_query)
                std::exchange(hive_.after_size_query, nullptr)();
            return answer;
        }

        bool set_value(std::string_view name, platform::RegistryValueType type,
                       std::span<const std::uint8_t> bytes) override {
            if (hive_.fail_set.contains(key_))
                return false;
            hive_.values[{key_, std::string(name)}] =
                Value{type, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
            ++hive_.writes;
            return true;
        }

        platform::RegistryAnswer delete_value(std::string_view name) override {
            if (hive_.fail_delete.contains(key_))
                return platform::RegistryAnswer::Failed;
            if (hive_.values.erase({key_, std::string(name)}) == 0)
                return platform::RegistryAnswer::Missing;
            ++hive_.writes;
            return platform::RegistryAnswer::Ok;
        }

      private:
        MemoryStartupRegistry& hive_;
        platform::StartupKey key_;
    };
};

}  // namespace test_support
