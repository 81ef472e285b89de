/*
 * Opens libraries on demand, remembering each outcome by soname, and lets start-up hold such loads
 * back for a limited time. The two concerns keep separate static state, each under its own mutex,
 * so a thread waiting out the hold does not block one that opens a library. open_shared_library
 * does not look at the hold itself: a caller that must respect it calls wait_for_deferred_loads
 * first.
 */
#include "native-core/platform/shared_library.hpp"

#include <dlfcn.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace platform {
namespace {

struct Opened {
    std::mutex mutex;
    std::map<std::string, void*, std::less<>> handles;  // null: tried and failed
    std::set<std::string, std::less<>> refused;
};

Opened& opened() {
    static Opened state;
    return state;
}

struct Hold {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    std::chrono::steady_clock::time_point until;
};

Hold& hold() {
    static Hold state;
    return state;
}

}  // namespace

void* open_shared_library(const char* soname) {
    Opened& state = opened();
    // Held across dlopen, so of two threads asking for the same soname one opens it and the other
    // finds the stored result.
    std::lock_guard lock(state.mutex);
    if (state.refused.contains(std::string_view(soname)))
        return nullptr;
    if (auto found = state.handles.find(std::string_view(soname)); found != state.handles.end())
        return found->second;
    // Kept for the life of the process: its functions may be running on
    // other threads, and the libraries these bring in are not made to be
    // unloaded. Local, so that nothing else binds to its symbols by chance.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    // A null handle is stored too, so a soname that failed once is not tried again in this
    // process.
    state.handles.emplace(soname, handle);
    return handle;
}

void hold_deferred_loads(std::chrono::milliseconds limit) {
    Hold& state = hold();
    std::lock_guard lock(state.mutex);
    state.held = true;
    state.until = std::chrono::steady_clock::now() + limit;
}

void release_deferred_loads() {
    Hold& state = hold();
    {
        std::lock_guard lock(state.mutex);
        state.held = false;
    }
    state.released.notify_all();
}

void wait_for_deferred_loads() {
    Hold& state = hold();
    std::unique_lock lock(state.mutex);
    // The condition is tested before sleeping, so this returns at once when nothing is held; past
    // `until` it returns although `held` is still true.
    state.released.wait_until(lock, state.until, [&] { return !state.held; });
}

void* find_symbol(void* library, const char* symbol) {
    return library == nullptr ? nullptr : ::dlsym(library, symbol);
}

bool is_library_mapped(std::string_view name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.rfind('/');
        // Searching from the last slash keeps folder names out: "libcurl" does not match
        // "/opt/libcurl/libz.so".
        if (slash != std::string::npos && line.find(name, slash) != std::string::npos)
            return true;
    }
    return false;
}

void refuse_shared_library_for_tests(std::string_view soname, bool refuse) {
    Opened& state = opened();
    std::lock_guard lock(state.mutex);
    if (refuse)
        state.refused.emplace(soname);
    else
        state.refused.erase(std::string(soname));
}

bool shared_library_refused(std::string_view soname) {
    Opened& state = opened();
    std::lock_guard lock(state.mutex);
    return state.refused.contains(soname);
}

}  // namespace platform
