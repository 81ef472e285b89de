// Classification pauses: the keys, the check whether one applies, and the
// pause file "recognition-pauses.json" with its strict reader and its atomic
// replace.

#include <fmt/format.h>

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/state_file.hpp"
#include "base/strict_json.hpp"
#include "recognition_store.hpp"

namespace recognition_store {
namespace {

constexpr std::string_view kNotSaved =
    "Recognition pause could not be saved; it applies until restart.";

// Reads the pause file from nlohmann::json's SAX events. The document is
// at most two levels deep (the File, then its pauses), so the reader is a
// small state machine: where it is, and which value it expects next.
class FileReader {
  public:
    explicit FileReader(File& file) : file_(file) {}

    const std::string& reason() const { return reason_; }

    bool null() { return unexpected("null"); }
    bool boolean(bool) { return unexpected("a boolean"); }
    // Only negative integers arrive here, and "-0", which is zero.
    bool number_integer(std::int64_t value) {
        return value == 0 ? integer(0) : unexpected("a negative integer");
    }
    bool number_unsigned(std::uint64_t value) { return integer(value); }
    bool number_float(double, const std::string&) { return unexpected("a fraction"); }
    bool string(std::string&) { return unexpected("a string"); }
    bool binary(nlohmann::json::binary_t&) { return unexpected("a binary value"); }

    bool start_object(std::size_t) {
        if (expect_ == Expect::file) {
            place_ = Place::file_object;
            expect_ = Expect::key;
            return true;
        }
        if (expect_ == Expect::pauses) {
            outer_ = place_;
            place_ = Place::pauses_object;
            expect_ = Expect::key;
            return true;
        }
        return unexpected("an object");
    }

    bool key(std::string& name) {
        if (place_ == Place::pauses_object) {
            // Two end times for one key: which one was meant is unknown.
            const auto [entry, inserted] = file_.pauses.try_emplace(name, 0);
            if (!inserted)
                return refuse("duplicate pause key in struct File");
            end_time_ = &entry->second;
            expect_ = Expect::end_time;
            return true;
        }
        if (name == "version")
            return field(kVersion, Expect::version);
        if (name == "pauses")
            return field(kPauses, Expect::pauses);
        return refuse("unknown field, expected `version` or `pauses` in struct File");
    }

    bool end_object() {
        if (place_ == Place::pauses_object) {
            place_ = outer_;
            return after_value();
        }
        if (seen_ != (kVersion | kPauses))
            return refuse("missing field of struct File");
        expect_ = Expect::nothing;
        return true;
    }

    bool start_array(std::size_t) {
        if (expect_ != Expect::file)
            return unexpected("an array");
        place_ = Place::file_array;
        expect_ = Expect::version;
        return true;
    }

    bool end_array() {
        if (position_ != 2)
            return refuse("invalid length, expected struct File with 2 elements");
        expect_ = Expect::nothing;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        if (reason_.empty())
            reason_ = "not valid JSON for struct File";
        return false;
    }

  private:
    enum class Place { top, file_object, file_array, pauses_object };
    enum class Expect { file, key, version, pauses, end_time, nothing };
    static constexpr unsigned kVersion = 1;
    static constexpr unsigned kPauses = 2;

    bool refuse(std::string reason) {
        reason_ = std::move(reason);
        return false;
    }
    bool unexpected(std::string_view what) {
        return refuse("invalid type: " + std::string(what) + " where struct File has none");
    }

    bool field(unsigned bit, Expect next) {
        if ((seen_ & bit) != 0)
            return refuse("duplicate field of struct File");
        seen_ |= bit;
        expect_ = next;
        return true;
    }

    bool integer(std::uint64_t value) {
        if (expect_ == Expect::version) {
            if (value > std::numeric_limits<std::uint8_t>::max())
                return refuse("version out of range in struct File");
            file_.version = static_cast<std::uint8_t>(value);
            return after_value();
        }
        if (expect_ == Expect::end_time) {
            *end_time_ = value;
            return after_value();
        }
        return unexpected("an integer");
    }

    // What follows a complete value in the container now open.
    bool after_value() {
        if (place_ == Place::file_array) {
            ++position_;
            expect_ = position_ == 1 ? Expect::pauses : Expect::nothing;
        } else {
            expect_ = Expect::key;
        }
        return true;
    }

    File& file_;
    Place place_ = Place::top;
    Place outer_ = Place::top;  // where the pauses object sits
    Expect expect_ = Expect::file;
    unsigned seen_ = 0;         // fields of the object form given so far
    std::size_t position_ = 0;  // values of the array form read so far
    std::uint64_t* end_time_ = nullptr;
    std::string reason_;
};

// The pause file is only ever written with "version" 1.
constexpr std::uint8_t kFileVersion = 1;

}  // namespace

base::Result<File> read_pause_file(std::string_view text) {
    // The parser would step over a byte order mark; this program never
    // writes one.
    if (text.starts_with("\xEF\xBB\xBF"))
        return base::fail("byte order mark before struct File");
    File file;
    FileReader reader(file);
    if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader))
        return base::fail(reader.reason());
    return file;
}

std::string write_pause_file(const File& file) {
    strict_json::Writer out;
    out.begin_object().key("version").number(file.version).key("pauses").begin_object();
    for (const auto& [key, until] : file.pauses) out.key(key).number(until);
    out.end_object().end_object();
    return std::move(out).take();
}

std::optional<std::string> pause_key(bool global, std::optional<std::string_view> identity,
                                     bool background) {
    const std::string_view scope = background ? "background" : "all";
    if (global)
        return "global:" + std::string(scope);
    if (!identity)
        return std::nullopt;
    return "account:" + std::string(scope) + ":" + local_store::account_key(*identity);
}

RecognitionPauses load_pauses(const std::filesystem::path& path) {
    RecognitionPauses record;
    record.path = path;
    const auto read = base::read_state_file(path, kPauseFileMaxBytes);
    if (read.outcome == base::StateFileRead::Outcome::missing)
        return record;
    // A file that is there but unreadable, too long or not a regular file may
    // be another program's or another version's: leave it alone.
    record.may_write = false;
    if (!read.ok())
        return record;
    auto file = read_pause_file(read.bytes);
    if (!file || file->version != kFileVersion || file->pauses.size() > kMaxPauses)
        return record;
    record.pauses = std::move(file->pauses);
    record.may_write = true;
    return record;
}

std::optional<std::uint64_t> active_pauses(const RecognitionPauses& pauses,
                                           std::optional<std::string_view> identity,
                                           bool background, std::uint64_t now) {
    const auto end_of = [&](bool global, bool background_scope) -> std::optional<std::uint64_t> {
        const auto key = pause_key(global, identity, background_scope);
        if (!key)
            return std::nullopt;
        const auto found = pauses.pauses.find(*key);
        if (found == pauses.pauses.end() || now >= found->second)
            return std::nullopt;
        return found->second;
    };
    if (auto end = end_of(true, false))
        return end;
    if (auto end = end_of(false, false))
        return end;
    if (!background)
        return std::nullopt;
    if (auto end = end_of(true, true))
        return end;
    return end_of(false, true);
}

void save_pauses(RecognitionPauses& pauses, bool global, std::optional<std::string_view> identity,
                 bool background, std::uint64_t until, std::uint64_t now) {
    const auto key = pause_key(global, identity, background);
    if (!key)
        return;
    // A pause that has ended already, or that reaches further than the
    // service may ask for, is not believed.
    const std::uint64_t latest = now > std::numeric_limits<std::uint64_t>::max() - kMaxPauseSecs
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : now + kMaxPauseSecs;
    if (!(now < until && until <= latest))
        return;

    std::erase_if(pauses.pauses, [&](const auto& entry) { return entry.second <= now; });
    const auto found = pauses.pauses.find(*key);
    if (found == pauses.pauses.end()) {
        if (pauses.pauses.size() >= kMaxPauses)
            return;
        pauses.pauses.emplace(*key, until);
    } else if (found->second == until) {
        return;  // nothing new to write
    } else {
        found->second = until;
    }

    if (!pauses.path || !pauses.may_write)
        return;
    const std::string bytes = write_pause_file(File{kFileVersion, pauses.pauses});
    if (base::write_state_file(*pauses.path, bytes, base::TempName::random)) {
        // The pause still holds in memory; it only does not survive a restart.
        fmt::print(stderr, "{}\n", kNotSaved);
    }
}

}  // namespace recognition_store
