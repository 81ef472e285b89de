// The 23 editing actions of a focused text field and what each does to the
// field's model: caret moves by grapheme and by word, selection, deletions,
// the clipboard rules and undo, redo and submit. Plain logic without Qt: the
// view reads and writes the system clipboard and redraws and emits as the
// answer tells it. Graphemes are extended grapheme clusters of the real text
// (never the masked one). UI thread only (any one thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "native-ui/input/model.hpp"

namespace input {

enum class EditAction : std::uint8_t {
    InputLeft,
    InputRight,
    InputWordLeft,
    InputWordRight,
    InputHome,
    InputEnd,
    InputSelectLeft,
    InputSelectRight,
    InputSelectWordLeft,
    InputSelectWordRight,
    InputSelectHome,
    InputSelectEnd,
    InputSelectAll,
    InputBackspace,
    InputDelete,
    InputDeleteWordBackward,
    InputDeleteWordForward,
    InputCopy,
    InputCut,
    InputPaste,
    InputUndo,
    InputRedo,
    InputSubmit,
};
inline constexpr std::size_t kEditActionCount = 23;

// "InputLeft" and so on.
std::string_view action_name(EditAction action);

// What an action asks of the view after it ran.
struct Effects {
    bool redraw = false;
    bool changed = false;                  // emit TextFieldChanged
    std::optional<std::string> submitted;  // emit TextFieldSubmitted with it
    std::optional<std::string> copied;     // put it on the clipboard as plain text
};

// The clipboard's text, or nothing when it holds none; asked only by paste.
using ClipboardText = std::function<std::optional<std::string>()>;

Effects perform(TextFieldModel& field, EditAction action, const ClipboardText& clipboard);

// Boundaries in `text` (byte offsets on character boundaries).
std::size_t previous_grapheme_boundary(std::string_view text, std::size_t p);
std::size_t next_grapheme_boundary(std::string_view text, std::size_t p);
// Words are runs of graphemes holding a letter (Alphabetic), a number
// (Nd, Nl, No) or "_".
std::size_t previous_word_start(std::string_view text, std::size_t p);
std::size_t next_word_start(std::string_view text, std::size_t p);

}  // namespace input
