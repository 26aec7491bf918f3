// Brakmoor runner: the program's entry. Start-up grows here as the runtime arrives.
#include <cstdio>

int main(int, char**) {
    std::fputs("brakmoor: the game runner is not complete yet\n", stderr);
    return 1;
}
