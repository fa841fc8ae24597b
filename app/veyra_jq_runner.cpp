// veyra-jq-runner: runs one compiled jq program on JSON bodies for a body
// rewrite of veyra, in a process of its own so that a program that never
// ends can be killed (libjq has no time limit). It is started by the body
// rewrite with its parent's process id and speaks QVJQRunnerProtocol.h on
// its standard streams.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QVJQRunnerProtocol.h"

extern "C" {
#include <jq.h>
#include <jv.h>
}

#include "QVJQText.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The address space a run may add to what the runner maps at its start, so
// that a program building ever larger values fails here instead of pressing
// on the machine (sanitizer builds reserve terabytes of shadow memory and
// skip this; the deadline still bounds them).
constexpr uint64_t kMemoryHeadroom = uint64_t{512} << 20;

struct Messages {
    std::vector<std::string> messages;
};

void collectJQMessage(void* data, jv message) {
    std::string text = qv_jq_text(message);
    if (!text.empty()) static_cast<Messages*>(data)->messages.push_back(std::move(text));
}

std::string joinMessages(const std::vector<std::string>& messages) { return qv_jq_join(messages); }

void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(4);
        data += n;
        size -= size_t(n);
    }
}

bool readAll(int fd, char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

void outOfMemory(void*) { _exit(3); }

void writeFrame(char kind, std::string_view text) {
    std::string frame(1, kind);
    frame += qv_jq_runner_numbers({uint64_t(text.size())});
    frame += text;
    writeAll(1, frame.data(), frame.size());
}

uint64_t readNumber() {
    char bytes[8];
    if (!readAll(0, bytes, sizeof bytes)) _exit(0);  // the parent is done with us
    return qv_jq_runner_number(bytes);
}

// Caps the memory the runner may map beyond what it maps now, so that a
// program building ever larger values fails here instead of pressing on the
// machine (sanitizer builds reserve terabytes of shadow memory and skip it).
void limitMemory() {
    if (kSanitized) return;
    char statm[128] = {};
    int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = ::read(fd, statm, sizeof statm - 1);
    ::close(fd);
    uint64_t pages = 0;
    for (ssize_t i = 0; i < n && statm[i] >= '0' && statm[i] <= '9'; ++i)
        pages = pages * 10 + uint64_t(statm[i] - '0');
    if (pages == 0) return;
    rlim_t limit = rlim_t(pages * uint64_t(::sysconf(_SC_PAGESIZE)) + kMemoryHeadroom);
    struct rlimit as = {limit, limit};
    ::setrlimit(RLIMIT_AS, &as);
}

// A second stop for one run, in case the parent is gone before its
// deadline: the CPU used so far plus the deadline and two seconds. Only the
// soft limit moves (SIGXCPU ends the runner): a hard one could not be
// raised again for the next run.
void limitCPU(uint64_t deadlineSeconds) {
    struct rusage used = {};
    ::getrusage(RUSAGE_SELF, &used);
    struct rlimit cpuLimit = {};
    ::getrlimit(RLIMIT_CPU, &cpuLimit);
    const rlim_t cpu =
        rlim_t(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + rlim_t(deadlineSeconds) + 2;
    cpuLimit.rlim_cur = std::min(cpu, cpuLimit.rlim_max);
    ::setrlimit(RLIMIT_CPU, &cpuLimit);
}

// One run of the compiled program on one body, answered with one frame.
void runOnce(jq_state* jq, Messages& state, const std::string& body, size_t cap) {
    state.messages.clear();
    jv input = jv_parse_sized(body.data(), int(body.size()));
    if (!jv_is_valid(input)) {
        jv_free(input);
        writeFrame('N', {});
        return;
    }
    jq_start(jq, input, 0);
    std::string outputs;
    bool any = false;
    std::optional<std::string> failure;
    while (true) {
        jv result = jq_next(jq);
        if (!jv_is_valid(result)) {
            if (jv_invalid_has_msg(jv_copy(result))) {
                state.messages.push_back(qv_jq_text(jv_invalid_get_msg(result)));
                failure = joinMessages(state.messages);
            } else {
                jv_free(result);
                if (jq_halted(jq)) {
                    // halt_error: a failure with its message; halt: the end.
                    jv code = jq_get_exit_code(jq);
                    const bool error = jv_is_valid(code) && !(jv_get_kind(code) == JV_KIND_NUMBER &&
                                                              jv_number_value(code) == 0);
                    jv_free(code);
                    if (error) {
                        jv message = jq_get_error_message(jq);
                        if (jv_is_valid(message)) {
                            failure = qv_jq_text(message);
                        } else {
                            jv_free(message);
                            failure = "(no message)";
                        }
                    }
                }
            }
            break;
        }
        jv dumped = jv_dump_string(result, 0);
        const int length = jv_string_length_bytes(jv_copy(dumped));
        if (any) outputs.push_back('\n');
        outputs.append(jv_string_value(dumped), size_t(length));
        jv_free(dumped);
        any = true;
        if (outputs.size() > cap) {
            // The rest of the run is not wanted; the parent starts a new
            // runner for the next one.
            writeFrame('C', {});
            _exit(0);
        }
    }
    if (failure) {
        writeFrame('E', std::string_view(*failure).substr(0, cap));
    } else if (!any) {
        writeFrame('N', {});
    } else {
        writeFrame('O', outputs);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // No death signal: it would follow the thread that started the runner,
    // not the process, and the runner outlives that thread. A runner whose
    // parent is gone sees the end of its input, or, in a run that never
    // ends, reaches its CPU limit.
    if (std::to_string(::getppid()) != argv[1]) return 5;
    ::signal(SIGPIPE, SIG_DFL);
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);

    const uint64_t programLength = readNumber();
    if (programLength > kQVJQRunnerProgramLimit) return 6;
    std::string program(size_t(programLength), '\0');
    if (!readAll(0, program.data(), program.size())) return 6;
    Messages state;
    jq_state* jq = jq_init();
    if (!jq) return 3;
    jq_set_nomem_handler(jq, outOfMemory, nullptr);
    jq_set_error_cb(jq, collectJQMessage, &state);
    jq_set_attr(jq, jv_string("JQ_LIBRARY_PATH"), jv_array());
    if (!jq_compile(jq, program.c_str())) {
        writeFrame('E', state.messages.empty() ? "the program did not compile"
                                               : joinMessages(state.messages));
        return 0;
    }
    limitMemory();
    writeFrame('R', {});

    for (;;) {
        const size_t cap = size_t(std::min<uint64_t>(readNumber(), kQVJQRunnerBodyLimit));
        const uint64_t deadlineSeconds = readNumber();
        const uint64_t bodyLength = readNumber();
        if (bodyLength > kQVJQRunnerBodyLimit) return 6;
        std::string body(size_t(bodyLength), '\0');
        if (!readAll(0, body.data(), body.size())) return 6;
        limitCPU(deadlineSeconds);
        runOnce(jq, state, body, cap);
    }
}
