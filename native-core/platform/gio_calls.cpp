/*
 * Binds the GIO function table once, on the first request, and gives later callers the same
 * result, a failed load included.
 */
#include "native-core/platform/gio_calls.hpp"

namespace platform {
namespace {

constexpr const char* kGio = "libgio-2.0.so.0";

const GioCalls* load_gio() {
    static const GioCalls* const calls = []() -> const GioCalls* {
        static GioCalls table;
        void* library = open_shared_library(kGio);
        bool ok = library != nullptr;
        WALKORA_GIO_CALLS(WALKORA_TABLE_BIND)
        return ok ? &table : nullptr;
    }();
    return calls;
}

}  // namespace

const GioCalls* gio_calls() {
    return shared_library_refused(kGio) ? nullptr : load_gio();
}

const GioCalls& gio() {
    // Dereferenced without a check, so the load must already have succeeded.
    return *load_gio();
}

}  // namespace platform
