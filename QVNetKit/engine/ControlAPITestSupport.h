#pragma once
// Test-only: the running engine with its control API on a loopback port, and
// curl calling that API with the session token read from the token file, as
// a user's script would.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "QVConfiguration.h"
#include "QVControlHTTPServer.h"
#include "QVPath.h"
#include "QVRunManager.h"
#include "RunManagerTestSupport.h"

namespace controltest {

struct APIAnswer {
    int64_t status = 0;      // 0: curl could not reach the listener
    nlohmann::json envelope;  // null when the body is not JSON
    std::string body;
};

class ControlAPIEngineTest : public runtest::EngineHomeTest {
protected:
    // The [General] line that puts the controller on this test's port.
    std::string controllerLine() const {
        return "external-http-controller = 127.0.0.1:" + std::to_string(controlPort_) + "\n";
    }

    // Starts the engine on a profile text (which should carry controllerLine())
    // and reads the token it wrote, or the one this process already uses.
    bool startEngine(const std::string& profileText) {
        auto& run = QVRunManager::sharedInstance();
        run.startWithConfiguration(QVConfiguration::createWithContent(profileText));
        if (!run.running()) return false;
        auto path = run.globalPath();
        if (!path || !path->controlTokenPath()) return false;
        token_ = sockettest::readFile(*path->controlTokenPath());
        // The session token lives as long as the process and is written only
        // when first made: a later test's fresh home has no file.
        if (token_.empty()) token_ = QVControlHTTPServer::sharedInstance().sessionSecret();
        return token_.size() == 32;
    }

    // One curl call; `token` none sends no Authorization header.
    APIAnswer api(const std::string& method, const std::string& target,
                  const std::optional<std::string>& body = std::nullopt,
                  const std::optional<std::string>& token = std::string("session"),
                  const std::vector<std::string>& extraHeaders = {}) {
        const std::string bodyFile = home_.file("api-body.out");
        const std::string statusFile = home_.file("api-status.out");
        // --noproxy: a proxy named in the environment must not carry loopback calls.
        std::vector<std::string> args = {"curl", "-s", "--noproxy", "*", "--max-time", "20",
                                         "-o", bodyFile, "-w", "%{http_code}", "-X", method};
        if (token)
            args.insert(args.end(),
                        {"-H", "Authorization: Bearer " + (*token == "session" ? token_ : *token)});
        for (const auto& header : extraHeaders) args.insert(args.end(), {"-H", header});
        if (body) {
            const std::string requestFile = home_.file("api-request.in");
            std::ofstream(requestFile, std::ios::binary | std::ios::trunc) << *body;
            args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary",
                                     "@" + requestFile});
        }
        args.push_back("http://127.0.0.1:" + std::to_string(controlPort_) + target);
        ::unlink(bodyFile.c_str());
        sockettest::runProgram(args, statusFile);
        APIAnswer answer;
        answer.status = std::atoll(sockettest::readFile(statusFile).c_str());
        answer.body = sockettest::readFile(bodyFile);
        answer.envelope = nlohmann::json::parse(answer.body, nullptr, false);
        if (answer.envelope.is_discarded()) answer.envelope = nullptr;
        return answer;
    }

    // The "data" of a successful answer; fails the test otherwise.
    nlohmann::json apiData(const std::string& method, const std::string& target,
                           const std::optional<std::string>& body = std::nullopt) {
        auto answer = api(method, target, body);
        EXPECT_EQ(answer.status, 200) << method << " " << target << ": " << answer.body;
        if (!answer.envelope.is_object() || answer.envelope.value("ok", false) != true) {
            ADD_FAILURE() << method << " " << target << " answered " << answer.body;
            return nullptr;
        }
        return answer.envelope.value("data", nlohmann::json());
    }

    uint16_t controlPort_ = sockettest::freePort();
    std::string token_;
};

}  // namespace controltest
