// A program that does nothing until it is killed, whatever its arguments:
// the tests copy it under the names of other programs (Wine's loaders) and
// start it with the command lines those programs have.
//
// With WALKORA_IDLE_FIRST_THREAD_ENDS set, its first thread ends and a
// second one idles on: the process runs, while /proc shows the state of
// the ended first thread (a zombie).
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

namespace {

void* idle(void*) {
    for (;;) ::pause();
}

}  // namespace

int main() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before a second thread starts
    if (std::getenv("WALKORA_IDLE_FIRST_THREAD_ENDS") != nullptr) {
        pthread_t thread{};
        if (::pthread_create(&thread, nullptr, idle, nullptr) != 0)
            return 1;
        ::pthread_exit(nullptr);
    }
    idle(nullptr);
}
