// ECHConfigList parsing and the choice of a configuration, over lists built
// by hand field by field, and the bounds of the cursor they are read with.

#include "QVECHConfig.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "QVUtils.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes u16(size_t n) { return {uint8_t(n >> 8), uint8_t(n)}; }
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes prefixed16(const Bytes& b) { return u16(b.size()) + b; }

struct Fields {
    uint8_t configId = 0x2a;
    uint16_t kem = 0x0020;
    Bytes key = Bytes(32, 0x11);
    Bytes suites = {0, 1, 0, 1};
    uint8_t maximumNameLength = 0;
    Bytes name = {'e', 'c', 'h', '.', 'v', 'e', 'y', 'r', 'a', '.', 't', 'e', 's', 't'};
    Bytes extensions = {};
};

Bytes contentsOf(const Fields& f) {
    Bytes c{f.configId};
    c = c + u16(f.kem) + prefixed16(f.key) + prefixed16(f.suites);
    c.push_back(f.maximumNameLength);
    c.push_back(uint8_t(f.name.size()));
    return c + f.name + prefixed16(f.extensions);
}

Bytes config(const Fields& f = {}) { return u16(0xfe0d) + prefixed16(contentsOf(f)); }
Bytes list(const std::vector<Bytes>& configs) {
    Bytes body;
    for (const auto& c : configs) body = body + c;
    return prefixed16(body);
}
// A configuration whose contents stop after the first `keep` bytes.
Bytes cut(size_t keep, const Fields& f = {}) {
    Bytes c = contentsOf(f);
    c.resize(keep);
    return u16(0xfe0d) + prefixed16(c);
}

}  // namespace

TEST(QVECHConfig, SelectsFromHandBuiltLists) {
    const Bytes other = u16(0xfe0a) + prefixed16({1, 2, 3});
    const Bytes good = config();
    Fields chacha;
    chacha.configId = 7;
    chacha.suites = {0, 1, 0, 2, 0, 1, 0, 3};
    Fields spaced;
    spaced.name = {'e', 'c', 'h', ' ', 'x'};
    Fields accented;
    accented.name = {'e', 0xc3, 0xa9, '.', 'x'};
    Fields aes256;
    aes256.suites = {0, 1, 0, 2};
    Fields p256;
    p256.kem = 0x0010;
    Fields shortKey;
    shortKey.key = Bytes(31, 0x11);
    Fields noName;
    noName.name = {};
    Fields optionalExtension;  // a type this client may ignore
    optionalExtension.configId = 3;
    optionalExtension.extensions = {0x00, 0x01, 0, 2, 7, 7};
    Fields mandatory;  // high bit set: must be understood to use the entry
    mandatory.extensions = {0x00, 0x01, 0, 0, 0x80, 0x01, 0, 1, 5};
    Fields brokenExtensions;  // the one extension claims more than the block holds
    brokenExtensions.extensions = {0x00, 0x01, 0, 9, 1};
    Fields trailing;  // bytes after the extensions inside the contents
    Bytes trailingConfig = u16(0xfe0d) + prefixed16(contentsOf(trailing) + Bytes{9, 9});

    struct Case {
        const char* what;
        Bytes list;
        std::optional<uint8_t> selectedId;  // none: no configuration selected
        size_t all;                         // configurations delivered
    } cases[] = {
        {"one supported", list({good}), 0x2a, 1},
        {"unknown version first", list({other, config(chacha)}), 7, 2},
        {"first supported wins", list({good, config(chacha)}), 0x2a, 2},
        {"list length smaller than the data", list({good}) + Bytes{0xfe, 0x0d, 0xff}, 0x2a, 1},
        {"name with a space", list({config(spaced)}), std::nullopt, 1},
        {"name not ASCII", list({config(accented)}), std::nullopt, 1},
        {"only AES-256-GCM", list({config(aes256)}), std::nullopt, 1},
        {"another KEM", list({config(p256)}), std::nullopt, 1},
        {"31-byte key", list({config(shortKey)}), std::nullopt, 1},
        {"empty name", list({config(noName)}), std::nullopt, 1},
        {"bytes after the extensions", list({trailingConfig}), 0x2a, 1},
        {"an extension it may ignore", list({config(optionalExtension)}), 3, 1},
        {"a mandatory extension is skipped", list({config(mandatory), config(chacha)}), 7, 2},
        {"extensions that do not split", list({config(brokenExtensions)}), std::nullopt, 1},
        {"empty list", {0, 0}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        std::vector<QVECHConfig> all;
        QVError error;
        auto selected = QVECHConfig::selectSupportedFromConfigList(c.list, &all, &error);
        EXPECT_EQ(error, QVError{}) << c.what;
        ASSERT_EQ(selected.has_value(), c.selectedId.has_value()) << c.what;
        if (selected) {
            EXPECT_EQ(selected->configId(), *c.selectedId) << c.what;
        }
        EXPECT_EQ(all.size(), c.all) << c.what;
    }

    // The skipped entry holds only its version; the chosen one its fields.
    std::vector<QVECHConfig> all;
    auto selected = QVECHConfig::selectSupportedFromConfigList(
        list({other, config(chacha)}) + Bytes{1, 2, 3}, &all);
    ASSERT_TRUE(selected);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].version(), 0xfe0a);
    EXPECT_EQ(all[0].kemId(), 0);
    EXPECT_TRUE(all[0].publicKey().empty());
    EXPECT_TRUE(all[0].cipherSuites().empty());
    EXPECT_FALSE(all[0].publicName());
    EXPECT_FALSE(all[0].isSupported());
    EXPECT_EQ(selected->version(), 0xfe0d);
    EXPECT_EQ(selected->kemId(), 0x0020);
    EXPECT_EQ(selected->publicKey(), Bytes(32, 0x11));
    EXPECT_EQ(selected->publicName(), "ech.veyra.test");
    EXPECT_EQ(selected->cipherSuites(), (std::vector<QVECHCipherSuite>{{1, 2}, {1, 3}}));
    EXPECT_EQ(selected->firstSupportedCipherSuite(), QVECHCipherSuite(1, 3));
    EXPECT_EQ(selected->rawBytes(), config(chacha));
    EXPECT_EQ(all[1].rawBytes(), config(chacha));

    Fields sized;
    sized.maximumNameLength = 64;
    auto withLength = QVECHConfig::selectSupportedFromConfigList(list({config(sized)}));
    ASSERT_TRUE(withLength);
    EXPECT_EQ(withLength->maximumNameLength(), 64);

    // Names that are not plain ASCII host characters have no public name
    // but still parse.
    std::vector<QVECHConfig> named;
    QVECHConfig::selectSupportedFromConfigList(list({config(spaced), config(accented)}), &named);
    ASSERT_EQ(named.size(), 2u);
    EXPECT_FALSE(named[0].publicName());
    EXPECT_FALSE(named[1].publicName());
    Fields underscore;
    underscore.name = {'a', '_', 'b', '-', '9'};
    named.clear();
    QVECHConfig::selectSupportedFromConfigList(list({config(underscore)}), &named);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].publicName(), "a_b-9");

    // A configuration without a suite it can seal with falls back to
    // HKDF-SHA256 with AES-128-GCM.
    named.clear();
    QVECHConfig::selectSupportedFromConfigList(list({config(aes256)}), &named);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].firstSupportedCipherSuite(), QVECHCipherSuite(1, 1));
    EXPECT_EQ(named[0].cipherSuites(), std::vector<QVECHCipherSuite>{QVECHCipherSuite(1, 2)});
}

TEST(QVECHConfig, EveryFailureIsReportedWithItsCode) {
    const Bytes good = config();
    // Offsets into the default contents: config_id 0, kem_id 1, key 3,
    // suites 37, maximum_name_length 43, name 44, extensions 59.
    // (A list length field cut short cannot happen: fewer than two bytes
    // are refused as too short first.)
    struct Case {
        const char* what;
        Bytes list;
        int64_t code;
        const char* message;
    } cases[] = {
        {"unknown version without its length", list({u16(0xfe0a) + Bytes{0}}), 2,
         "bad unknown-version config"},
        {"unknown version past the end", list({u16(0xfe0a) + u16(5) + Bytes{1}}), 2,
         "bad unknown-version config"},
        {"contents length cut", list({Bytes{0xfe, 0x0d, 0x00}}), 3, "truncated contents length"},
        {"contents cut", list({u16(0xfe0d) + u16(9) + Bytes{1}}), 4, "truncated contents"},
        {"no config_id", list({cut(0)}), 5, "truncated config_id"},
        {"kem_id cut", list({cut(2)}), 6, "truncated kem_id"},
        {"public_key cut", list({cut(20)}), 7, "truncated public_key"},
        {"cipher_suites cut", list({cut(40)}), 8, "truncated cipher_suites"},
        {"no maximum_name_length", list({cut(43)}), 10, "truncated maximum_name_length"},
        {"public_name cut", list({cut(50)}), 11, "truncated public_name"},
        {"extensions cut", list({cut(59)}), 12, "truncated extensions"},
        {"no bytes", {}, 13, "config list too short"},
        {"one byte", {0}, 13, "config list too short"},
        {"list length larger than the data", u16(good.size() + 1) + good, 16,
         "config list length exceeds the data"},
    };
    for (const auto& c : cases) {
        std::vector<QVECHConfig> all{QVECHConfig{}};
        QVError error;
        EXPECT_FALSE(QVECHConfig::selectSupportedFromConfigList(c.list, &all, &error)) << c.what;
        EXPECT_EQ(error, (QVError{QVECHConfigErrorDomain, c.code, c.message})) << c.what;
        EXPECT_EQ(all.size(), 1u) << c.what;  // left alone
        // Without a place for the error the answer is the same.
        EXPECT_FALSE(QVECHConfig::selectSupportedFromConfigList(c.list)) << c.what;
    }

    // A lone byte after a whole configuration is a version cut short.
    QVError error;
    EXPECT_FALSE(
        QVECHConfig::selectSupportedFromConfigList(list({good + Bytes{0xfe}}), nullptr, &error));
    EXPECT_EQ(error, (QVError{QVECHConfigErrorDomain, 1, "truncated version"}));

    // Cipher suites come in whole pairs: an odd vector, or one with a kdf
    // and no aead, is refused.
    for (Bytes suites : {Bytes{0, 1, 0, 1, 0}, Bytes{0, 1, 0, 1, 0, 1}, Bytes{0}}) {
        Fields f;
        f.suites = suites;
        error = {};
        EXPECT_FALSE(
            QVECHConfig::selectSupportedFromConfigList(list({config(f)}), nullptr, &error));
        EXPECT_EQ(error, (QVError{QVECHConfigErrorDomain, 9, "truncated cipher suite"}));
    }

    // A broken second entry spoils the whole list even after a supported
    // first one.
    std::vector<QVECHConfig> all;
    error = {};
    EXPECT_FALSE(QVECHConfig::selectSupportedFromConfigList(list({good, cut(30)}), &all, &error));
    EXPECT_TRUE(all.empty());
    EXPECT_EQ(error.code, 7);

    // An error already in place is kept.
    QVError earlier{"Earlier", 1, "first"};
    EXPECT_FALSE(QVECHConfig::selectSupportedFromConfigList(list({cut(0)}), nullptr, &earlier));
    EXPECT_EQ(earlier, (QVError{"Earlier", 1, "first"}));
}

TEST(QVECHConfig, DecodesBase64) {
    Fields chacha;
    chacha.configId = 9;
    chacha.suites = {0, 1, 0, 3};
    const std::string text = QVUtils::base64EncodeData(list({config(chacha)}));
    std::string wrapped;
    for (size_t i = 0; i < text.size(); i += 16) wrapped += text.substr(i, 16) + "\r\n";
    for (const auto& form : {text, wrapped}) {
        QVError error;
        auto selected = QVECHConfig::selectSupportedFromBase64(form, &error);
        ASSERT_TRUE(selected) << form;
        EXPECT_EQ(selected->configId(), 9);
        EXPECT_EQ(error, QVError{});
    }
    for (const char* bad : {"not base64!", "QUJD=QUJD", "A"}) {
        QVError error;
        EXPECT_FALSE(QVECHConfig::selectSupportedFromBase64(bad, &error)) << bad;
        EXPECT_EQ(error, (QVError{QVECHConfigErrorDomain, 15, "base64 decode failed"})) << bad;
    }
    // Text that decodes to a broken list reports the list's failure.
    QVError error;
    EXPECT_FALSE(QVECHConfig::selectSupportedFromBase64("AA==", &error));
    EXPECT_EQ(error.code, 13);
}

TEST(QVECHConfig, ReaderStaysInsideItsBytes) {
    QVECHReader r(Bytes{1, 2, 3});
    uint16_t v16 = 0;
    uint8_t v8 = 0;
    Bytes out{7};
    EXPECT_EQ(r.remaining(), 3u);
    EXPECT_TRUE(r.readU16(&v16));
    EXPECT_EQ(v16, 0x0102);
    EXPECT_FALSE(r.readU16(&v16));
    EXPECT_FALSE(r.readBytes(&out, 2));
    EXPECT_FALSE(r.skip(2));
    EXPECT_EQ(out, Bytes{7});
    EXPECT_EQ(r.currentOffset(), 2u);
    EXPECT_TRUE(r.readU8(&v8));
    EXPECT_EQ(v8, 3);
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_FALSE(r.readU8(&v8));
    EXPECT_TRUE(r.skip(0));
    EXPECT_EQ(r.currentOffset(), 3u);

    // A prefix whose bytes are missing stays read; a width other than one
    // or two reads nothing.
    QVECHReader p(Bytes{0, 5, 1, 2, 3});
    EXPECT_FALSE(p.readLengthPrefixedBytes(&out, 3));
    EXPECT_FALSE(p.readLengthPrefixedBytes(&out, 0));
    EXPECT_EQ(p.currentOffset(), 0u);
    EXPECT_FALSE(p.readLengthPrefixedBytes(&out, 2));
    EXPECT_EQ(p.currentOffset(), 2u);
    EXPECT_TRUE(p.readLengthPrefixedBytes(&out, 1));
    EXPECT_EQ(out, (Bytes{2}));
    EXPECT_EQ(p.remaining(), 1u);

    EXPECT_EQ(p.bytesFromOffset(1, 4), (Bytes{5, 1, 2}));
    EXPECT_EQ(p.bytesFromOffset(5, 5), Bytes{});
    EXPECT_EQ(p.bytesFromOffset(0, 5), (Bytes{0, 5, 1, 2, 3}));
    EXPECT_FALSE(p.bytesFromOffset(3, 2));
    EXPECT_FALSE(p.bytesFromOffset(0, 6));
    EXPECT_FALSE(p.bytesFromOffset(6, 7));
}
