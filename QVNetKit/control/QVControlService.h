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
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "QVError.h"

inline constexpr const char* QVControlErrorDomain = "QVControlErrorDomain";

// (answer or none, error or none); exactly one call.
using QVControlServiceCompletion =
    std::function<void(std::optional<nlohmann::json> answer, std::optional<QVError> error)>;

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

    // Further operations are declared below, one group per concern.
};
