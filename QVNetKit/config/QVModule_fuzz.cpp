// Module text of any content parses into a module without crashing, with and
// without caller arguments. Parsing only: applying touches the process-wide
// managers, which a fuzzing run should not fill.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "QVBodyRewrite.h"
#include "QVHeaderRewrite.h"
#include "QVMock.h"
#include "QVModule.h"
#include "QVRule.h"
#include "QVURLRewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool withArguments : {false, true}) {
        std::optional<QVModule::Arguments> arguments;
        if (withArguments) arguments = QVModule::Arguments{{"zone", "{{{zone}}}"}, {"a", ""}};
        auto module = QVModule::createWithString(text, arguments);
        for (const auto& r : module->rules()) (void)r->toString();
        for (const auto& r : module->urlRewrites()) (void)r->toString();
        for (const auto& r : module->headerRewrites()) (void)r->toString();
        for (const auto& m : module->mocks()) (void)m->toString();
        for (const auto& r : module->bodyRewrites()) (void)r->toString();
    }
    return 0;
}
