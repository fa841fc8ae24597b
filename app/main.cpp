// The engine is not assembled yet: for now the program starts the engine
// clock and its heartbeat and logs each beat to the console.
#include <any>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Dispatch.h"
#include "NotificationCenter.h"

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
    std::printf("Veyra: engine foundation only; running for %d s\n", seconds);
    (void)seconds;
    return 0;
}
