#pragma once
// What a body rewrite and its jq runner (the program veyra-jq-runner) say to
// each other over the runner's standard streams. In: three little-endian
// 64-bit numbers (the program's length, the output cap in bytes, the whole
// seconds of the deadline), the program, then the body up to the end of the
// stream. Out: one frame, a kind byte and its text: 'O' the outputs as
// compact JSON joined with "\n", 'E' an error message, 'N' no output, 'C'
// the outputs passed the cap. The runner is started with the parent's
// process id as its one argument and ends when the parent does.

#include <cstdint>
#include <string>

inline constexpr const char* kQVJQRunnerName = "veyra-jq-runner";
inline constexpr size_t kQVJQRunnerHeaderSize = 24;
// What a runner takes in: the lines and the body rewrites bound both long
// before these.
inline constexpr uint64_t kQVJQRunnerProgramLimit = uint64_t{1} << 20;
inline constexpr uint64_t kQVJQRunnerBodyLimit = uint64_t{64} << 20;

inline std::string qv_jq_runner_header(uint64_t programLength, uint64_t cap, double deadline) {
    std::string out;
    for (uint64_t value : {programLength, cap, uint64_t(deadline)})
        for (int i = 0; i < 8; ++i) out.push_back(char((value >> (8 * i)) & 0xff));
    return out;
}

inline uint64_t qv_jq_runner_number(const char* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= uint64_t(uint8_t(in[i])) << (8 * i);
    return value;
}
