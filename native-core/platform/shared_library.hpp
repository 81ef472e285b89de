// Libraries the first window does not need (the network stack, the Secret
// Service, GIO for BlueZ and the desktop's settings) are opened on their
// first use, on the thread that first needs them (the blocking pool or a
// seam's own thread), instead of by the loader at start: each costs mapped
// pages, relocations and start-up time that a user who never signs in or
// scans does not need to pay.
//
// A seam keeps a table of the functions it calls, filled from the library
// when it is first asked for; a library or a function that cannot be found
// leaves the seam without its table, and the seam answers as it does when
// the service behind it is missing.
#pragma once

#include <chrono>
#include <string_view>

namespace platform {

// The start-up's first window is built on the UI thread while the host's
// first requests already run on the blocking pool. Opening the network
// stack or the Secret Service there takes the loader's lock for a few
// milliseconds per library, and the toolkit, which opens its own plugins
// meanwhile, waits for it: the window came about 6 ms later. The start-up
// holds these loads until its window is shown; a load asked for meanwhile
// waits, at most `limit` from the hold, so a start-up that never shows a
// window delays nothing for long.
void hold_deferred_loads(std::chrono::milliseconds limit);
void release_deferred_loads();
// Waits while deferred loads are held. Only where waiting is allowed: the
// blocking pool or a seam's own thread, never the UI thread or a worker.
void wait_for_deferred_loads();

// The handle of the shared library `soname` (e.g. "libcurl.so.4"), opened
// once per process; null when it cannot be opened (or tests refuse it).
// Safe from any thread.
void* open_shared_library(const char* soname);

// The address of `symbol` in `library` or the libraries it brought in, set
// into `into`; false when there is none.
template <class Function>
bool bind_symbol(void* library, const char* symbol, Function*& into);

// Whether a library whose file name contains `name` is mapped into this
// process.
bool is_library_mapped(std::string_view name);

// Tests: makes `open_shared_library(soname)` fail from now on, as on a
// system without the library, or work again. Only for a library this
// process has not opened yet.
void refuse_shared_library_for_tests(std::string_view soname, bool refuse);
// Whether tests refuse `soname` (looked at by every seam before its table).
bool shared_library_refused(std::string_view soname);

void* find_symbol(void* library, const char* symbol);

template <class Function>
bool bind_symbol(void* library, const char* symbol, Function*& into) {
    into = reinterpret_cast<Function*>(find_symbol(library, symbol));
    return into != nullptr;
}

}  // namespace platform

// A seam's table lists its functions once, LIST(X) naming each as X(name):
// `struct Calls { LIST(WALKORA_TABLE_MEMBER) };` declares one member per
// function, named as it is, and `LIST(WALKORA_TABLE_BIND)` fills them where
// `library`, `table` and `bool ok` are in scope (ok ends false when one is
// missing).
#define WALKORA_TABLE_MEMBER(name) decltype(&::name) name = nullptr;
#define WALKORA_TABLE_BIND(name) ok = ::platform::bind_symbol(library, #name, table.name) && ok;
