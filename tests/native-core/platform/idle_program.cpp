// A program that does nothing until it is killed, whatever its arguments:
// the tests copy it under the names of other programs (Wine's loaders) and
// start it with the command lines those programs have.
#include <unistd.h>

int main() {
    for (;;) ::pause();
}
