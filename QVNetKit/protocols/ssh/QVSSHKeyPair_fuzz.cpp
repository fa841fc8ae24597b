// Private-key text of any content, as the profile gives it: base64 of the
// key text (the input encoded here, so that the key readers see the bytes
// as they are), the input itself as base64 text, and a key file. Reading
// never crashes; an accepted key keeps its text as given; a passphrase is
// asked for at most once per read.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "QVSSHKeyPair.h"
#include "QVUtils.h"

namespace {

// The text outlives every static: the file is removed when the run ends.
const std::string& keyPath() {
    static const std::string* path = [] {
        auto* p = new std::string(
            (std::filesystem::temp_directory_path() / ("qvfuzz-sshkey-" + std::to_string(getpid())))
                .string());
        atexit([] { unlink(keyPath().c_str()); });
        return p;
    }();
    return *path;
}

// `expected`: the key text an accepted read must keep; none for base64 text
// given as it is.
void read(std::string_view content, bool isBase64, std::optional<std::string_view> expected) {
    int asked = 0;
    QVError error;
    auto pair = QVSSHKeyPair::initWithContent(
        content, isBase64,
        [&asked] {
            ++asked;
            return std::string("veyra-pass");
        },
        &error);
    if (asked > 1) std::abort();
    if (!pair) {
        if (error.message.empty()) std::abort();
        return;
    }
    if (expected && std::string_view(reinterpret_cast<const char*>(pair->privateKeyPEM().data()),
                                     pair->privateKeyPEM().size()) != *expected)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 16384) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            const auto encoded = QVUtils::base64EncodeData(
                std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
            read(encoded, true, text);
            break;
        }
        case 1:
            read(text, true, {});
            break;
        default:
            std::ofstream(keyPath(), std::ios::binary | std::ios::trunc)
                .write(text.data(), std::streamsize(text.size()));
            read(keyPath(), false, text);
            break;
    }
    return 0;
}
