#pragma once
// Resident memory of the benchmark process, for memory counters.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// VmRSS in MiB (-1 when unreadable). `trim` first gives the allocator's free
// memory back, so that a figure counts what is held rather than what was
// once used.
inline double benchResidentMiB(bool trim = false) {
    if (trim) malloc_trim(0);
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    double kib = -1;
    while (std::fgets(line, sizeof(line), f)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kib = std::strtod(line + 6, nullptr);
            break;
        }
    }
    std::fclose(f);
    return kib / 1024.0;
}
