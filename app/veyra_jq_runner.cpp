// veyra-jq-runner: runs one jq program on one JSON body for a body rewrite
// of veyra, in a process of its own so that a program that never ends can
// be killed (libjq has no time limit). It is started by the body rewrite
// with its parent's process id, speaks QVJQRunnerProtocol.h on its standard
// streams and dies with its parent.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const char* parentText = argv[1];
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::to_string(::getppid()) != parentText) _exit(5);
    ::signal(SIGPIPE, SIG_DFL);
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);

    char header[kQVJQRunnerHeaderSize];
    if (!readAll(0, header, sizeof header)) _exit(6);
    const uint64_t programLength = qv_jq_runner_number(header);
    const size_t cap =
        size_t(std::min<uint64_t>(qv_jq_runner_number(header + 8), kQVJQRunnerBodyLimit));
    const uint64_t deadlineSeconds = qv_jq_runner_number(header + 16);
    if (programLength > kQVJQRunnerProgramLimit) _exit(6);
    std::string program(size_t(programLength), '\0');
    if (!readAll(0, program.data(), program.size())) _exit(6);
    std::string body;
    char buffer[65536];
    for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || body.size() + size_t(n) > kQVJQRunnerBodyLimit) _exit(6);
        body.append(buffer, size_t(n));
    }

    // A second stop in case the parent is gone before its deadline.
    rlim_t cpu = rlim_t(deadlineSeconds) + 2;
    struct rlimit cpuLimit = {cpu, cpu};
    ::setrlimit(RLIMIT_CPU, &cpuLimit);
    if (!kSanitized) {
        char statm[128] = {};
        int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t n = ::read(fd, statm, sizeof statm - 1);
            ::close(fd);
            uint64_t pages = 0;
            for (ssize_t i = 0; i < n && statm[i] >= '0' && statm[i] <= '9'; ++i)
                pages = pages * 10 + uint64_t(statm[i] - '0');
            if (pages > 0) {
                rlim_t limit = rlim_t(pages * uint64_t(::sysconf(_SC_PAGESIZE)) +
                                      kMemoryHeadroom);
                struct rlimit as = {limit, limit};
                ::setrlimit(RLIMIT_AS, &as);
            }
        }
    }

    Messages state;
    jq_state* jq = jq_init();
    if (!jq) _exit(3);
    jq_set_nomem_handler(jq, outOfMemory, nullptr);
    jq_set_error_cb(jq, collectJQMessage, &state);
    jq_set_attr(jq, jv_string("JQ_LIBRARY_PATH"), jv_array());
    if (!jq_compile(jq, program.c_str())) {
        const std::string why =
            state.messages.empty() ? "the program did not compile" : joinMessages(state.messages);
        writeAll(1, "E", 1);
        writeAll(1, why.data(), std::min(why.size(), cap));
        _exit(0);
    }
    state.messages.clear();
    jv input = jv_parse_sized(body.data(), int(body.size()));
    if (!jv_is_valid(input)) {
        writeAll(1, "N", 1);
        _exit(0);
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
                failure = state.messages.empty() ? "(no message)" : joinMessages(state.messages);
            } else {
                jv_free(result);
                if (jq_halted(jq)) {
                    // halt_error: a failure with its message; halt: the end.
                    jv code = jq_get_exit_code(jq);
                    const bool error = jv_is_valid(code) &&
                                       !(jv_get_kind(code) == JV_KIND_NUMBER &&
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
            writeAll(1, "C", 1);
            _exit(0);
        }
    }
    if (failure) {
        writeAll(1, "E", 1);
        writeAll(1, failure->data(), std::min(failure->size(), cap));
    } else if (!any) {
        writeAll(1, "N", 1);
    } else {
        writeAll(1, "O", 1);
        writeAll(1, outputs.data(), outputs.size());
    }
    _exit(0);
}
