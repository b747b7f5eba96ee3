#pragma once
// Large list files as the server writes them, for the tests that need a list whose read or install
// takes its time.
#include <ctime>
#include <string>

#include "foundation/dmq_hex.hpp"
#include "service/dmq_zel_utils.hpp"

namespace zel::test {

// A mutes file of Lines entries of network Net, the client ids made from Tag and each entry's
// number (about 150 bytes an entry).
inline std::string LargeMutesFile(const std::string& Net, int Lines, const std::string& Tag) {
    const std::string now = std::to_string(::time(nullptr));
    const std::string setter = CalcSourceId("k1own@example.org");
    std::string data = "# This file was created automaticly.\r\n";
    data.reserve(size_t(Lines) * 150);
    for (int i = 0; i < Lines; ++i) {
        const std::string n = std::to_string(i);
        data += Net + "|" + CalcSourceId(Tag + n + "@example.org") + "|4B314F574E|4445|4265726C696E|3730636D|444C" +
                StrToHexA(n) + "|2|u" + now + "|4B314F574E|||||2|" + setter + "|\r\n";
    }
    return data;
}

}  // namespace zel::test
