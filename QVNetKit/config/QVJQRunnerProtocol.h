#pragma once
// What a jq program's filter and its runner (the program veyra-jq-runner)
// say to each other over the runner's standard streams. Numbers are
// little-endian 64-bit; a frame is a kind byte, a number (its length) and
// that many bytes of text.
//
// The runner is started with the parent's process id as its one argument.
// First it reads the program (its length,
// then its text) and answers 'R' once compiled, or 'E' with jq's messages
// and ends. Then, for each run, it reads the output cap in bytes, the whole
// seconds of the deadline, the body's length and the body, and answers 'O'
// (the outputs as compact JSON joined with "\n"), 'E' (an error message),
// 'N' (no output, or a body that is not one JSON text) or 'C' (the outputs
// passed the cap; the runner then ends). At the end of its input it ends.

#include <cstdint>
#include <initializer_list>
#include <string>

inline constexpr const char* kQVJQRunnerName = "veyra-jq-runner";
inline constexpr size_t kQVJQRunnerFrameHeaderSize = 9;
// What a runner takes in: the lines and the body rewrites bound both long
// before these.
inline constexpr uint64_t kQVJQRunnerProgramLimit = uint64_t{1} << 20;
inline constexpr uint64_t kQVJQRunnerBodyLimit = uint64_t{64} << 20;

inline std::string qv_jq_runner_numbers(std::initializer_list<uint64_t> values) {
    std::string out;
    for (uint64_t value : values)
        for (int i = 0; i < 8; ++i) out.push_back(char((value >> (8 * i)) & 0xff));
    return out;
}

inline uint64_t qv_jq_runner_number(const char* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= uint64_t(uint8_t(in[i])) << (8 * i);
    return value;
}
