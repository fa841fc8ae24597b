#include "QVBodyRewrite.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>

#include "QVHeaderRewrite.h"
#include "QVJQRunnerProtocol.h"
#include "QVJSONPath.h"
#include "QVLineText.h"
#include "QVRegularExpression.h"
#include "QVUtils.h"

extern "C" {
#include <jq.h>
#include <jv.h>
}

#include "QVJQText.h"

using qv::detail::toLowerASCII;

// ---- QVJQFilter --------------------------------------------------------------

struct QVJQFilter::State {
    jq_state* jq = nullptr;
    std::vector<std::string> messages;
};

namespace {

void collectJQMessage(void* data, jv message) {
    std::string text = qv_jq_text(message);
    if (!text.empty()) static_cast<QVJQFilter::State*>(data)->messages.push_back(std::move(text));
}

std::string joinMessages(const std::vector<std::string>& messages) { return qv_jq_join(messages); }

// Compiling binds jq's whole builtin library: milliseconds for each program,
// the larger part of reading a profile with a jq line. Lines read again
// (every reload, every written copy of a profile) take what the last
// compiles of their text gave, a refusal with its reason included. A filter
// runs one body at a time under its own lock, so lines may share it.
//
// An object of static storage, not a leaked one: jq points at the ends of
// its blocks, which a leak checker does not follow, so filters still alive
// at exit look lost. The destructor lets go of them before the check.
class RecentFilters {
public:
    bool find(std::string_view program, std::shared_ptr<QVJQFilter>* filter, std::string* error) {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->program != program) continue;
            entries_.splice(entries_.begin(), entries_, it);
            *filter = it->filter;
            if (!it->filter && error) *error = it->error;
            return true;
        }
        return false;
    }
    void remember(std::string_view program, std::shared_ptr<QVJQFilter> filter, std::string error) {
        std::lock_guard<std::mutex> guard(lock_);
        entries_.push_front({std::string(program), std::move(filter), std::move(error)});
        if (entries_.size() > kEntries) entries_.pop_back();
    }

private:
    static constexpr size_t kEntries = 16;
    struct Entry {
        std::string program;
        std::shared_ptr<QVJQFilter> filter;  // nullptr: refused, for `error`
        std::string error;
    };
    std::mutex lock_;
    std::list<Entry> entries_;
};

RecentFilters& recentFilters() {
    static RecentFilters recent;
    return recent;
}

}  // namespace

std::shared_ptr<QVJQFilter> QVJQFilter::filterWithProgram(std::string_view program,
                                                          std::string* error) {
    if (program.empty()) {
        if (error) *error = "the program is empty";
        return nullptr;
    }
    std::shared_ptr<QVJQFilter> filter;
    if (recentFilters().find(program, &filter, error)) return filter;
    std::string reason;
    filter = create(program, &reason);
    if (!filter && error) *error = reason;
    recentFilters().remember(program, filter, std::move(reason));
    return filter;
}

std::shared_ptr<QVJQFilter> QVJQFilter::create(std::string_view program, std::string* error) {
    std::shared_ptr<QVJQFilter> filter(new QVJQFilter());
    filter->program_ = std::string(program);
    filter->state_ = std::make_unique<State>();
    filter->runners_ = std::make_unique<Runners>();
    State& s = *filter->state_;
    s.jq = jq_init();
    if (!s.jq) {
        if (error) *error = "jq could not be initialised";
        return nullptr;
    }
    jq_set_error_cb(s.jq, collectJQMessage, &s);
    // No modules are loaded from disk.
    jq_set_attr(s.jq, jv_string("JQ_LIBRARY_PATH"), jv_array());
    if (filter->program_.find('\0') != std::string::npos ||
        !jq_compile(s.jq, filter->program_.c_str())) {
        if (error)
            *error = s.messages.empty() ? "the program did not compile" : joinMessages(s.messages);
        return nullptr;  // the destructor tears the state down
    }
    s.messages.clear();
    return filter;
}

QVJQFilter::~QVJQFilter() {
    endIdleRunners();
    if (state_ && state_->jq) jq_teardown(&state_->jq);
}

namespace {

// Containers nested deeper than this are refused before parsing: the JSON
// library copies and writes documents recursively, and a body of brackets
// must not run a thread out of stack. jq's own parser stops at the same depth.
constexpr size_t kMaximumJSONDepth = 256;

bool nestsTooDeeply(std::span<const uint8_t> data) {
    size_t depth = 0;
    bool inString = false, escaped = false;
    for (uint8_t c : data) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaximumJSONDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

// ---- Running a program in a child process ------------------------------------
//
// libjq has no time limit and no memory limit: "def f: f; f", "repeat(.)" or
// "[range(1e12)]" never end, and nothing inside libjq can stop them. So runs
// happen in child processes, the small program veyra-jq-runner (built beside
// veyra), which compiles the program once and then runs it on each body it
// is given (QVJQRunnerProtocol.h). The parent writes a run's body and reads
// its answer against the deadline; at the deadline, or once the answer
// passes the cap, it kills the runner with SIGKILL and reaps it, so no run
// outlives its call. A runner that answered waits for the next run of its
// program (a few over all filters), so that a line's runs do not each pay
// for starting a process and compiling jq's builtins. Each run takes a
// runner of its own: runs of one program may overlap. A fresh small process
// rather than a fork of this one: the forked child of a threaded process
// inherits every lock another thread held at that moment (an allocator's
// among them) and may wait on it forever.

namespace {

std::atomic<double> gDeadlineSeconds{QVJQFilter::kDefaultDeadlineSeconds};
std::atomic<size_t> gOutputCap{QVJQFilter::kDefaultOutputCap};

bool isExecutable(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

// VEYRA_JQ_RUNNER when set; else the runner beside this program; else the
// one of the build tree (test programs live elsewhere in it).
const std::string& runnerPath() {
    static const std::string path = [] {
        if (const char* named = ::getenv("VEYRA_JQ_RUNNER"); named && *named)
            return std::string(named);
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            std::string beside(self, size_t(n));
            beside = beside.substr(0, beside.rfind('/') + 1) + kQVJQRunnerName;
            if (isExecutable(beside)) return beside;
        }
#ifdef VEYRA_JQ_RUNNER_BUILD_PATH
        if (isExecutable(VEYRA_JQ_RUNNER_BUILD_PATH))
            return std::string(VEYRA_JQ_RUNNER_BUILD_PATH);
#endif
        return std::string();
    }();
    return path;
}

}  // namespace

void QVJQFilter::setRunLimits(double deadlineSeconds, size_t outputCap) {
    gDeadlineSeconds = deadlineSeconds;
    gOutputCap = outputCap;
}

double QVJQFilter::deadlineSeconds() { return gDeadlineSeconds.load(); }
size_t QVJQFilter::outputCap() { return gOutputCap.load(); }

std::optional<std::string> QVJQFilter::applyToJSONData(std::span<const uint8_t> data) {
    RunResult result = run(data);
    if (result.kind == RunResult::Output) return std::move(result.text);
    return std::nullopt;
}

namespace {

// One runner process with its two pipes.
struct Runner {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output
};

// Ends the runner; how it ended, for a run it broke off.
std::string endRunner(Runner& runner) {
    if (runner.in >= 0) ::close(runner.in);
    if (runner.out >= 0) ::close(runner.out);
    std::string how;
    if (runner.pid > 0) {
        ::kill(runner.pid, SIGKILL);
        int status = 0;
        while (::waitpid(runner.pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) how = "exit status " + std::to_string(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) how = "signal " + std::to_string(WTERMSIG(status));
    }
    runner = Runner();
    return how;
}

// Runners kept between runs over all filters: a profile with many jq lines
// keeps no more processes than this waiting.
constexpr int kMaximumIdleRunners = 8;
std::atomic<int> gIdleRunners{0};

enum class Exchange { Answered, Expired, Capped, Broken };

// Writes `request` to the runner and reads one frame back before `end`; the
// frame's text is at most `limit` bytes.
Exchange exchange(Runner& runner, const std::string& request,
                  std::chrono::steady_clock::time_point end, size_t limit, char* kind,
                  std::string* text) {
    using Clock = std::chrono::steady_clock;
    size_t written = 0;
    std::string frame;
    uint64_t length = 0;
    bool haveLength = false;
    char buffer[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return Exchange::Expired;
        const bool writing = written < request.size();
        struct pollfd p[2] = {{runner.out, POLLIN, 0}, {runner.in, POLLOUT, 0}};
        const int ready =
            ::poll(p, writing ? 2 : 1, int(std::min<int64_t>(left.count() + 1, 60000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Exchange::Broken;
        if (writing && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n =
                ::write(runner.in, request.data() + written, request.size() - written);
            if (n > 0) written += size_t(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return Exchange::Broken;
        }
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(runner.out, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return Exchange::Broken;
        frame.append(buffer, size_t(n));
        if (!haveLength && frame.size() >= kQVJQRunnerFrameHeaderSize) {
            length = qv_jq_runner_number(frame.data() + 1);
            haveLength = true;
            if (length > limit) return Exchange::Capped;
        }
        if (haveLength && frame.size() >= kQVJQRunnerFrameHeaderSize + length) {
            *kind = frame[0];
            text->assign(frame, kQVJQRunnerFrameHeaderSize, size_t(length));
            return Exchange::Answered;
        }
    }
}

}  // namespace

struct QVJQFilter::Runners {
    std::mutex lock;
    std::vector<Runner> idle;
};

int QVJQFilter::idleRunnerCount() { return gIdleRunners.load(); }

void QVJQFilter::endIdleRunners() {
    if (!runners_) return;
    std::lock_guard<std::mutex> guard(runners_->lock);
    for (auto& runner : runners_->idle) {
        endRunner(runner);
        --gIdleRunners;
    }
    runners_->idle.clear();
}

QVJQFilter::RunResult QVJQFilter::run(std::span<const uint8_t> data) {
    RunResult result;
    if (!state_ || !state_->jq || data.size() > size_t(INT32_MAX)) return result;
    // jv's parser reads one text; a body that is not exactly one JSON value
    // is no body for a program, and needs no run. jq 1.6's parser also
    // loses memory on some malformed texts: only valid JSON reaches it.
    if (nestsTooDeeply(data) ||
        !nlohmann::json::accept(reinterpret_cast<const char*>(data.data()),
                                reinterpret_cast<const char*>(data.data()) + data.size()))
        return result;
    const double deadline = gDeadlineSeconds.load();
    const size_t cap = gOutputCap.load();
    auto fail = [&](RunResult::Kind kind, std::string why) {
        result.kind = kind;
        result.text = std::move(why);
        QVLOG(QVLogSectionConfiguration, QVLogLevelWarning,
              "jq body rewrite raised and the body was left alone: %s",
              QVLogManager::boundedString(result.text, 200).c_str());
        return result;
    };
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(deadline));

    // A runner left from an earlier run of this program, or a new one. One
    // that was waiting may have died meanwhile: its run is tried again on a
    // new runner.
    for (int attempt = 0;; ++attempt) {
        Runner runner;
        bool reused = false;
        if (attempt == 0) {
            std::lock_guard<std::mutex> guard(runners_->lock);
            if (!runners_->idle.empty()) {
                runner = runners_->idle.back();
                runners_->idle.pop_back();
                --gIdleRunners;
                reused = true;
            }
        }
        if (runner.pid < 0) {
            const std::string& path = runnerPath();
            if (path.empty())
                return fail(RunResult::Failed, "the jq runner (veyra-jq-runner) is missing");
            int toRunner[2], fromRunner[2];
            if (::pipe2(toRunner, O_CLOEXEC) != 0)
                return fail(RunResult::Failed, "no pipe for the run");
            if (::pipe2(fromRunner, O_CLOEXEC) != 0) {
                ::close(toRunner[0]);
                ::close(toRunner[1]);
                return fail(RunResult::Failed, "no pipe for the run");
            }
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, toRunner[0], 0);
            posix_spawn_file_actions_adddup2(&actions, fromRunner[1], 1);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            // Connections' sockets stay with this process.
            posix_spawn_file_actions_addclosefrom_np(&actions, 3);
            std::string parent = std::to_string(::getpid());
            std::string name = kQVJQRunnerName;
            char* argv[] = {name.data(), parent.data(), nullptr};
            const int spawned =
                ::posix_spawn(&runner.pid, path.c_str(), &actions, nullptr, argv, environ);
            posix_spawn_file_actions_destroy(&actions);
            ::close(toRunner[0]);
            ::close(fromRunner[1]);
            runner.in = toRunner[1];
            runner.out = fromRunner[0];
            if (spawned != 0) {
                runner.pid = -1;
                endRunner(runner);
                return fail(RunResult::Failed, "the program's run could not start");
            }
            ::fcntl(runner.in, F_SETFL, O_NONBLOCK);
            char kind = 0;
            std::string text;
            const Exchange started = exchange(
                runner, qv_jq_runner_numbers({program_.size()}) + program_, end, cap, &kind, &text);
            if (started != Exchange::Answered || kind != 'R') {
                const std::string how = endRunner(runner);
                if (started == Exchange::Expired)
                    return fail(RunResult::Expired, "the program ran past its deadline");
                return fail(RunResult::Failed,
                            kind == 'E' ? text : "the jq runner did not start (" + how + ")");
            }
        }

        std::string request =
            qv_jq_runner_numbers({cap, uint64_t(std::max(0.0, std::ceil(deadline))), data.size()});
        request.append(reinterpret_cast<const char*>(data.data()), data.size());
        char kind = 0;
        std::string text;
        const Exchange answered = exchange(runner, request, end, cap, &kind, &text);
        if (answered != Exchange::Answered || kind == 'C') {
            const std::string how = endRunner(runner);
            if (reused && answered == Exchange::Broken) continue;
            if (answered == Exchange::Expired)
                return fail(RunResult::Expired, "the program ran past its deadline");
            if (answered == Exchange::Capped || kind == 'C')
                return fail(RunResult::Capped, "the program's output passed its cap");
            return fail(RunResult::Failed, "the program's run ended abnormally (" + how + ")");
        }
        // The runner waits for the next run of this program.
        if (++gIdleRunners <= kMaximumIdleRunners) {
            std::lock_guard<std::mutex> guard(runners_->lock);
            runners_->idle.push_back(runner);
        } else {
            --gIdleRunners;
            endRunner(runner);
        }
        switch (kind) {
            case 'O':
                result.kind = RunResult::Output;
                result.text = std::move(text);
                return result;
            case 'N':
                result.kind = RunResult::NoOutput;
                return result;
            case 'E':
                return fail(RunResult::Failed, text.empty() ? "(no message)" : text);
            default:
                return fail(RunResult::Failed, "the program's run ended abnormally");
        }
    }
}

// ---- QVBodyRewrite -------------------------------------------------------------

namespace {

struct Token {
    std::string text;
    size_t start = 0;
    bool quoted = false;
};

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isBlank(s[i])) ++i;
        if (i >= s.size()) break;
        Token t;
        t.start = i;
        if (s[i] == '"') {
            t.quoted = true;
            ++i;
            bool closed = false;
            while (i < s.size()) {
                char c = s[i];
                if (c == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
                    t.text.push_back('"');
                    i += 2;
                    continue;
                }
                if (c == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                t.text.push_back(c);
                ++i;
            }
            if (!closed) return {};
        } else {
            while (i < s.size() && !isBlank(s[i])) t.text.push_back(s[i++]);
        }
        tokens.push_back(std::move(t));
    }
    return tokens;
}

// The content of a jq line: comments start at "#" or "//" outside quotes.
std::string jqLineContent(std::string_view text, std::optional<std::string>* comment) {
    bool inSingle = false, inDouble = false, escape = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (escape) {
            escape = false;
            continue;
        }
        if ((inSingle || inDouble) && c == '\\') {
            escape = true;
            continue;
        }
        if (c == '\'' && !inDouble) {
            inSingle = !inSingle;
            continue;
        }
        if (c == '"' && !inSingle) {
            inDouble = !inDouble;
            continue;
        }
        if (inSingle || inDouble) continue;
        size_t len = c == '#' ? 1 : (c == '/' && i + 1 < text.size() && text[i + 1] == '/') ? 2 : 0;
        if (len && (i == 0 || isBlank(text[i - 1]))) {
            *comment = std::string(qv::detail::trimSpaces(text.substr(i + len)));
            return std::string(text.substr(0, i));
        }
    }
    comment->reset();
    return std::string(text);
}

std::string firstWord(std::string_view text) {
    std::string_view t = qv::detail::trimWhitespaceAndNewlines(text);
    size_t end = 0;
    while (end < t.size() && !isBlank(t[end])) ++end;
    return toLowerASCII(t.substr(0, end));
}

// A JSON number token, read as JSON reads it.
std::optional<nlohmann::json> jsonNumber(const std::string& t) {
    size_t i = 0;
    if (i < t.size() && t[i] == '-') ++i;
    if (i >= t.size()) return std::nullopt;
    if (t[i] == '0') {
        ++i;
    } else if (t[i] >= '1' && t[i] <= '9') {
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    } else {
        return std::nullopt;
    }
    bool integral = true;
    if (i < t.size() && t[i] == '.') {
        integral = false;
        ++i;
        size_t d = i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
        if (i == d) return std::nullopt;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        integral = false;
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        size_t d = i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
        if (i == d) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    if (integral) {
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(t.c_str(), &end, 10);
        if (errno == 0 && end && *end == '\0') return nlohmann::json(int64_t(v));
    }
    double d = std::strtod(t.c_str(), nullptr);
    if (!std::isfinite(d)) return std::nullopt;
    return nlohmann::json(d);
}

}  // namespace

QVBodyRewrite::QVBodyRewrite() = default;
QVBodyRewrite::QVBodyRewrite(const QVBodyRewrite& other) = default;
QVBodyRewrite& QVBodyRewrite::operator=(const QVBodyRewrite& other) = default;
QVBodyRewrite::~QVBodyRewrite() = default;

bool QVBodyRewrite::initWithString(std::string_view text) {
    const int64_t keepLine = lineNum;
    *this = QVBodyRewrite();
    lineNum = keepLine;
    oriString = std::string(text);

    std::string word = firstWord(text);
    const bool jqKeyword = word == "http-request-jq" || word == "http-response-jq";
    std::string content = jqKeyword ? jqLineContent(text, &comment) : [&] {
        std::string c = "\x01none";
        std::string out = QVLine::contentOfSpaceSeparatedLine(text, true, &c);
        if (c != "\x01none") comment = c;
        return out;
    }();
    string = qv::detail::removeAll(content, ' ');
    if (qv::detail::trimWhitespaceAndNewlines(content).empty()) return false;

    auto summary = [&] { return QVLogManager::configSummary(content, 160); };
    auto tokens = tokenize(content);
    std::string t0 = tokens.empty() ? std::string() : toLowerASCII(tokens[0].text);

    if (!tokens.empty() && (t0 == "http-request-jq" || t0 == "http-response-jq")) {
        type = t0 == "http-request-jq" ? QVBodyRewriteTypeJQRequest : QVBodyRewriteTypeJQResponse;
        if (tokens.size() < 3) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "BodyRewrite %s needs a URL pattern and a jq program raw=%s", t0.c_str(),
                         summary().c_str());
            return false;
        }
        urlRegex = tokens[1].text;
        urlRegexObj = QVRegularExpression::create(urlRegex, QVRegularExpression::kUserPattern);
        if (!urlRegexObj) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "BodyRewrite %s has an illegal URL pattern raw=%s", t0.c_str(),
                         summary().c_str());
            return false;
        }
        std::string program = QVUtils::stringByRemovingFirstAndLastSpace(
            std::string_view(content).substr(tokens[2].start));
        if (program.size() >= 2 && ((program.front() == '\'' && program.back() == '\'') ||
                                    (program.front() == '"' && program.back() == '"')))
            program = program.substr(1, program.size() - 2);
        std::string error;
        jqFilter = QVJQFilter::filterWithProgram(program, &error);
        if (!jqFilter) {
            QVLOG_SOURCE(
                *this, QVLogLevelWarning,
                "BodyRewrite %s has an invalid jq program (%s); the line is ignored raw=%s",
                t0.c_str(), QVLogManager::boundedString(error, 200).c_str(), summary().c_str());
            return false;
        }
        jqProgram = program;
        return true;
    }

    if (tokens.size() < 4) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "BodyRewrite illegal: need at least <URL regex> [type] regex <pattern> "
                     "<replacement> raw=%s",
                     summary().c_str());
        return false;
    }
    size_t next = 0;
    if (t0 == "http-request" || t0 == "http-response") {
        type = t0 == "http-request" ? QVBodyRewriteTypeRequest : QVBodyRewriteTypeResponse;
        urlRegex = tokens[1].text;
        next = 2;
        if (toLowerASCII(tokens[2].text) == "regex") next = 3;
    } else {
        urlRegex = tokens[0].text;
        std::string t1 = toLowerASCII(tokens[1].text);
        next = 2;
        if (t1 == "response") {
            type = QVBodyRewriteTypeResponse;
        } else if (t1 == "request") {
            type = QVBodyRewriteTypeRequest;
        } else if (t1 == "jsonpath-response" || t1 == "body-jsonpath-response") {
            type = QVBodyRewriteTypeJSONPathResponse;
        } else if (t1 == "jsonpath-request" || t1 == "body-jsonpath-request") {
            type = QVBodyRewriteTypeJSONPathRequest;
        } else {
            type = QVBodyRewriteTypeResponse;
            next = 1;
        }
    }
    urlRegexObj = QVRegularExpression::create(urlRegex, QVRegularExpression::kUserPattern);
    if (!urlRegexObj) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "BodyRewrite parser fail, illegal URL regex raw=%s",
                     summary().c_str());
        return false;
    }

    if (type == QVBodyRewriteTypeJSONPathResponse || type == QVBodyRewriteTypeJSONPathRequest) {
        if (next >= tokens.size() || toLowerASCII(tokens[next].text) != "jsonpath") {
            QVLOG_SOURCE(
                *this, QVLogLevelWarning,
                "BodyRewrite parser fail, JSONPath type requires 'jsonpath' keyword raw=%s",
                summary().c_str());
            return false;
        }
        if (next + 1 >= tokens.size()) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "BodyRewrite parser fail, missing JSONPath expression raw=%s",
                         summary().c_str());
            return false;
        }
        jsonPath = tokens[next + 1].text;
        nlohmann::json value;  // null: remove the target
        if (next + 2 < tokens.size()) {
            const Token& v = tokens[next + 2];
            if (v.text == "null" || v.text == "nil") {
                value = nullptr;
            } else if (v.text == "true" || v.text == "false") {
                value = v.text == "true";
            } else if (auto number = jsonNumber(v.text)) {
                value = *number;
            } else if (v.quoted) {
                value = v.text;
            } else if (!v.text.empty() && (v.text[0] == '[' || v.text[0] == '{')) {
                std::string rest = QVUtils::stringByRemovingFirstAndLastSpace(
                    std::string_view(content).substr(v.start));
                auto parsed = nlohmann::json::parse(rest, nullptr, false);
                if (!parsed.is_discarded() && (parsed.is_array() || parsed.is_object()))
                    value = std::move(parsed);
                else
                    value = v.text;
            } else {
                value = v.text;
            }
        }
        jsonValue = std::make_shared<const nlohmann::json>(std::move(value));
        return true;
    }

    if (next == 1 || t0 == "" || !(t0 == "http-request" || t0 == "http-response")) {
        if (next >= tokens.size() || toLowerASCII(tokens[next].text) != "regex") {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "BodyRewrite parser fail, missing 'regex' keyword raw=%s",
                         summary().c_str());
            return false;
        }
        ++next;
    }
    if (next >= tokens.size()) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "BodyRewrite parser fail, missing pattern raw=%s",
                     summary().c_str());
        return false;
    }
    if (next + 1 >= tokens.size()) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "BodyRewrite parser fail, missing replacement raw=%s", summary().c_str());
        return false;
    }
    pattern = tokens[next].text;
    replacement = tokens[next + 1].text;
    QVError error;
    regex = QVRegularExpression::create(pattern, QVRegularExpression::kUserPattern, &error);
    if (!regex) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Body rewrite has an invalid regular expression raw=%s", summary().c_str());
        QVLOG_SOURCE(*this, QVLogLevelTrace, "Body rewrite regex error: %s", error.message.c_str());
        return false;
    }
    std::vector<std::string> morePatterns, moreReplacements;
    for (size_t k = next + 2; k < tokens.size();) {
        if (toLowerASCII(tokens[k].text) == "regex") {
            ++k;
            continue;
        }
        if (k + 1 >= tokens.size()) {
            QVLOG_SOURCE(*this, QVLogLevelNotify,
                         "Body rewrite has a trailing pattern with no replacement; it was ignored "
                         "raw=%s",
                         summary().c_str());
            break;
        }
        auto compiled =
            QVRegularExpression::create(tokens[k].text, QVRegularExpression::kUserPattern);
        if (!compiled) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "Body rewrite has an invalid regular expression in a later pair; that "
                         "pair was dropped raw=%s",
                         summary().c_str());
        } else {
            morePatterns.push_back(tokens[k].text);
            moreReplacements.push_back(tokens[k + 1].text);
            additionalRegexes_.push_back(compiled);
        }
        k += 2;
    }
    if (!morePatterns.empty()) {
        additionalPatterns = std::move(morePatterns);
        additionalReplacements = std::move(moreReplacements);
    }
    return true;
}

std::string QVBodyRewrite::compactJSONStringOfContainer(const nlohmann::json& container) {
    try {
        return qv::detail::replaceAll(container.dump(), " ", "\\u0020");
    } catch (const std::exception&) {
        return "null";
    }
}

std::string QVBodyRewrite::toString() const {
    std::string s;
    // The reader turns \" back into a quote inside a quoted argument.
    auto quoted = [](const std::string& v) {
        return "\"" + qv::detail::replaceAll(v, "\"", "\\\"") + "\"";
    };
    if (type == QVBodyRewriteTypeJQRequest || type == QVBodyRewriteTypeJQResponse) {
        s = std::string(type == QVBodyRewriteTypeJQRequest ? "http-request-jq"
                                                           : "http-response-jq") +
            " " + urlRegex + " ";
        if (jqProgram.find('\'') == std::string::npos)
            s += "'" + jqProgram + "'";
        else if (jqProgram.find('"') == std::string::npos)
            s += quoted(jqProgram);
        else
            s += jqProgram;
    } else if (type == QVBodyRewriteTypeResponse || type == QVBodyRewriteTypeRequest) {
        s = urlRegex + (type == QVBodyRewriteTypeRequest ? " request" : " response") + " regex " +
            quoted(pattern) + " " + quoted(replacement);
        if (additionalPatterns && additionalReplacements)
            for (size_t i = 0; i < additionalPatterns->size(); ++i)
                s += " " + quoted((*additionalPatterns)[i]) + " " +
                     quoted((*additionalReplacements)[i]);
    } else {
        s = urlRegex +
            (type == QVBodyRewriteTypeJSONPathRequest ? " jsonpath-request"
                                                      : " jsonpath-response") +
            " jsonpath " + quoted(jsonPath) + " ";
        if (!jsonValue || jsonValue->is_null()) {
            s += "null";
        } else if (jsonValue->is_string()) {
            s += quoted(jsonValue->get<std::string>());
        } else if (jsonValue->is_boolean()) {
            s += jsonValue->get<bool>() ? "true" : "false";
        } else if (jsonValue->is_array() || jsonValue->is_object()) {
            s += compactJSONStringOfContainer(*jsonValue);
        } else {
            s += jsonValue->dump();
        }
    }
    if (comment && !comment->empty()) s += " // " + *comment;
    return s;
}

bool QVBodyRewrite::canHandleURLString(std::string_view url) const {
    if (url.empty() || !urlRegexObj) return false;
    return qv_rewrite_matches_url(urlRegexObj.get(), urlRegex, url);
}

namespace {

// Every match replaced through the line's template within the time limit;
// an empty match at every position times a long template could build a text
// far larger than the body, so past the output cap of jq runs the body stays
// as it was.
std::optional<std::string> replacingMatches(const QVRegularExpression& regex,
                                            const std::string& text,
                                            const std::string& replacement) {
    return regex.replacingMatches(text, replacement, QVJQFilter::outputCap());
}

}  // namespace

std::vector<uint8_t> QVBodyRewrite::applyToData(std::span<const uint8_t> data) const {
    std::vector<uint8_t> body(data.begin(), data.end());
    if (body.empty()) return body;
    switch (type) {
        case QVBodyRewriteTypeJQRequest:
        case QVBodyRewriteTypeJQResponse: {
            if (!jqFilter) return body;
            auto out = jqFilter->applyToJSONData(data);
            if (out) return std::vector<uint8_t>(out->begin(), out->end());
            return body;
        }
        case QVBodyRewriteTypeJSONPathRequest:
        case QVBodyRewriteTypeJSONPathResponse: {
            if (nestsTooDeeply(data)) return body;
            auto document = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
            if (document.is_discarded() || !(document.is_array() || document.is_object()))
                return body;
            const nlohmann::json* value =
                jsonValue && !jsonValue->is_null() ? jsonValue.get() : nullptr;
            auto changed = QVJSONPath::setValue(value, jsonPath, document);
            // A whole document set to a plain value is not a JSON body.
            if (!changed || !(changed->is_array() || changed->is_object())) return body;
            try {
                std::string text = changed->dump();
                return std::vector<uint8_t>(text.begin(), text.end());
            } catch (const std::exception&) {
                return body;
            }
        }
        default: {
            if (!regex || !qv::detail::isValidUTF8(std::string_view(
                              reinterpret_cast<const char*>(body.data()), body.size())))
                return body;
            std::string text(body.begin(), body.end());
            auto replaced = replacingMatches(*regex, text, replacement);
            if (!replaced) return body;
            if (additionalPatterns && additionalReplacements)
                for (size_t i = 0; i < additionalRegexes_.size(); ++i) {
                    replaced = replacingMatches(*additionalRegexes_[i], *replaced,
                                                (*additionalReplacements)[i]);
                    if (!replaced) return body;
                }
            return std::vector<uint8_t>(replaced->begin(), replaced->end());
        }
    }
}
