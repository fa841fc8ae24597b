#pragma once
// Test-only: what Python's zipfile module reads from an archive.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace qv::test {

// One object per member: name, method, size, compressed, flags, extra
// length, create_version, crc_ok (the member reads back with a matching
// CRC) and text (its content as UTF-8, replacement characters for others).
// A JSON {"error": ...} when Python cannot read the archive.
inline nlohmann::json pythonZipListing(const std::string& path) {
    std::string command =
        "/usr/bin/python3 -c '"
        "import json, sys, zipfile\n"
        "try:\n"
        "    z = zipfile.ZipFile(sys.argv[1])\n"
        "    bad = z.testzip()\n"
        "    out = []\n"
        "    for i in z.infolist():\n"
        "        data = z.read(i.filename)\n"
        "        out.append(dict(name=i.filename, method=i.compress_type, size=i.file_size,\n"
        "            compressed=i.compress_size, flags=i.flag_bits, extra=len(i.extra),\n"
        "            create_version=i.create_version, crc_ok=bad is None,\n"
        "            text=data.decode(\"utf-8\", \"replace\")))\n"
        "    print(json.dumps(out))\n"
        "except Exception as e:\n"
        "    print(json.dumps(dict(error=str(e))))\n"
        "' " +
        path;
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        pclose(pipe);
    }
    return nlohmann::json::parse(output, nullptr, false);
}

}  // namespace qv::test
