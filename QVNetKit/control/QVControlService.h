#pragma once
// QVControlService: the control facade. The control HTTP API, the script
// engine's in-process API call and the application act through it; it reads
// the engine's managers through what the engine installs and performs control
// actions. Stateless except for the process-wide set of profile families
// edited at run time, which the engine's reload takes to rebuild those
// families from the profile.
//
// Failures are QVError values in the domain "QVControlErrorDomain" whose code
// is the HTTP status the API answers with (400, 404, 413, 500, 504).
// Asynchronous operations call their completion exactly once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "QVError.h"

inline constexpr const char* QVControlErrorDomain = "QVControlErrorDomain";

// (answer or none, error or none); exactly one call.
using QVControlServiceCompletion =
    std::function<void(std::optional<nlohmann::json> answer, std::optional<QVError> error)>;

// What the engine installs for one concern of the facade: replaced whole,
// read as one snapshot, so a call never sees half of an old and half of a
// new source.
template <class Source>
class QVControlInstalledSource {
public:
    void install(Source source) {
        auto next = std::make_shared<const Source>(std::move(source));
        std::lock_guard lock(lock_);
        current_ = std::move(next);
    }
    std::shared_ptr<const Source> current() const {
        std::lock_guard lock(lock_);
        return current_;
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<const Source> current_;
};

// A field of a source, or the fallback when the engine left it unset.
template <class T>
T QVControlAsk(const std::function<T()>& field, T fallback) {
    return field ? field() : std::move(fallback);
}

class QVControlService {
public:
    // An error of the facade: the code is the HTTP status; an empty message
    // becomes "invalid request".
    static QVError errorWithCode(int64_t code, std::string message);

    // Family names: "url-rewrite", "header-rewrite", "body-rewrite", "mock",
    // "mitm". Marked when a run-time edit changes one of them.
    static void markRuntimeMutatedFamily(const std::string& family);
    // The families marked since the last call; the set is emptied.
    static std::set<std::string> takeRuntimeMutatedFamilies();

    // How the facade reads an integer given as text: the whole text is one
    // signed 64-bit decimal number, with leading whitespace and one sign
    // allowed and nothing after the digits; out of range is no number.
    static std::optional<int64_t> wholeInteger(std::string_view text);
    // A query or body value as the text it stands for: a text as it is, a
    // number as its decimal text (a whole number written with a fraction
    // counts as that whole number); anything else has none.
    static std::optional<std::string> valueText(const nlohmann::json& value);
    // A value that is a number or a text holding one whole integer, as
    // above; none for anything else.
    static std::optional<int64_t> integerValue(const nlohmann::json& value);

    // Further operations are declared below, one group per concern.
};
