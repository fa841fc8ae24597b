// The baseline of the start-up benchmark: reads a profile the way the
// program does (the file, then its parse into a configuration) and prints
// how long each took, then exits.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "QVConfiguration.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PROFILE\n", argv[0]);
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    auto start = Clock::now();
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto read = Clock::now();
    auto configuration = QVConfiguration::createWithFilePath(argv[1]);
    auto parsed = Clock::now();
    if (!configuration) return 1;
    // Not part of reading: the identity the engine computes once at start
    // for the configuration's generation, shown to explain the start-up.
    auto identity = Clock::now();
    std::string sha1 = configuration->SHA1Value();
    auto hashed = Clock::now();
    std::printf("read_ms=%.3f parse_ms=%.3f sha1_ms=%.3f bytes=%zu rules=%zu\n", ms(read - start),
                ms(parsed - read), ms(hashed - identity), text.str().size(),
                configuration->rules.size());
    // Ends here, as the program's measure ends when it listens: freeing the
    // profile's objects on the way out is no part of reading it.
    std::fflush(stdout);
    std::_Exit(0);
}
