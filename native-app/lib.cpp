#include "native-app/lib.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <memory>

#include "native-app/main/launch.hpp"
#include "native-app/main/main.hpp"
#include "native-app/main/main_window.hpp"
#include "native-core/base/panic.hpp"
#include "native-core/base/text.hpp"

namespace lib {
namespace {

bool is_token_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '=' || c == '_';
}

}  // namespace

std::string_view SignInCallback::as_text() const {
    const std::string_view text(text_.data(), length_);
    // Only the validation fills the buffer; anything else is a broken record.
    base::check(length_ <= kCallbackCapacity && base::is_valid_utf8(text),
                "validated callback must remain UTF-8");
    return text;
}

std::string SignInCallback::to_owned_text() const {
    return std::string(as_text());
}

base::Result<SignInCallback> validate_sign_in_callback(std::string text) {
    const std::string callback = std::move(text);  // released on every path
    // The length check comes first, so an oversized text is refused
    // without looking at its prefix.
    if (callback.size() <= kCallbackPrefix.size() || callback.size() > kCallbackCapacity)
        return base::fail(std::string(kInvalidCallback));
    const std::string_view bytes(callback);
    if (!bytes.starts_with(kCallbackPrefix))
        return base::fail(std::string(kInvalidCallback));
    const std::string_view token = bytes.substr(kCallbackPrefix.size());
    if (token.size() > kMaxTokenBytes)
        return base::fail(std::string(kInvalidCallback));
    if (!std::all_of(token.begin(), token.end(),
                     [](char c) { return is_token_byte(static_cast<unsigned char>(c)); }))
        return base::fail(std::string(kInvalidCallback));

    SignInCallback valid;
    std::copy(bytes.begin(), bytes.end(), valid.text_.begin());
    valid.length_ = static_cast<std::uint16_t>(bytes.size());
    return valid;
}

LaunchRequest take_launch_callback(const main::LaunchOptions& options) {
    if (options.callback)
        return LaunchRequest::callback(*options.callback);
    if (options.autostart)
        return LaunchRequest::probe();
    return LaunchRequest::open();
}

void run_launch_callback(main::LaunchRoutine& routine, main::LaunchInputs inputs,
                         bool smoke_directory_set) {
    if (smoke_directory_set)
        main::print_output_line(kLaunchCallbackEnter);
    // The routine runs on a later turn of the loop; the inputs travel in a
    // shared box because queued calls must be copyable.
    auto box = std::make_shared<main::LaunchInputs>(std::move(inputs));
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&routine, box, smoke_directory_set] {
            routine.initialize_launch(std::move(*box), smoke_directory_set);
        },
        Qt::QueuedConnection);
    if (smoke_directory_set)
        main::print_output_line(kLaunchCallbackExit);
}

}  // namespace lib
