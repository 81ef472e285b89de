// Sentences the user reads, with the locale key that translates each.
//
// The host and the services write their sentences in English. A fixed
// sentence is a `Sentence` constant: its English text and, beside it, the
// key of its row in the window's locale tables (`TextId`), or no key when
// the tables have no row for it. A sentence on its way to the window is a
// `Text`: the sentence and the id of the constant it came from; a sentence
// made at run time (a server's message, a formatted failure) has no id. The
// window's copy of the view state is translated by these ids, never by
// comparing English; a text without an id is shown as it is in every
// language.
//
// The keys are only carried here; the host owns the tables that resolve
// them. Plain values; any thread.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// The locale key of a sentence ("native.host.busy"); empty: no locale row.
using TextId = std::string_view;

// A fixed sentence: its English text and its locale key.
struct Sentence {
    std::string_view english;
    TextId id;

    // The English sentence, for a failure that travels as plain text.
    std::string text() const { return std::string(english); }

    friend bool operator==(const Sentence& a, std::string_view b) { return a.english == b; }
    friend void PrintTo(const Sentence& sentence, std::ostream* out) {
        *out << '"' << sentence.english << '"';
    }
};

// A sentence as the view state holds it: the text shown (English in the
// host's own record, the user's language in the window's copy) and the id
// that translates it. Two texts are equal when their sentences are: the id
// only says how to translate the sentence.
struct Text {
    std::string sentence;
    TextId id;

    Text() = default;
    // A sentence without a locale row.
    Text(std::string text) : sentence(std::move(text)) {}  // NOLINT: implicit by design
    Text(const char* text) : sentence(text) {}             // NOLINT
    Text(std::string_view text) : sentence(text) {}        // NOLINT
    Text(std::string text, TextId key) : sentence(std::move(text)), id(key) {}
    Text(const Sentence& fixed) : sentence(fixed.english), id(fixed.id) {}  // NOLINT

    bool empty() const { return sentence.empty(); }
    // The window reads the sentence as plain text.
    operator const std::string&() const { return sentence; }  // NOLINT: implicit by design

    friend bool operator==(const Text& a, const Text& b) { return a.sentence == b.sentence; }
    friend void PrintTo(const Text& text, std::ostream* out) {
        *out << '"' << text.sentence << '"';
    }
};

}  // namespace base
