// Prints crc16 of each payload read from stdin, one payload per line as hex
// digits (an empty line is the empty payload), one 4-digit result per line.
// Lets an outside reference check the CRC.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "protocol/packet.h"

namespace {

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int main() {
    std::string line;
    std::vector<std::uint8_t> payload;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() % 2 != 0) return 2;
        payload.clear();
        for (std::size_t i = 0; i < line.size(); i += 2) {
            const int high = digit(line[i]), low = digit(line[i + 1]);
            if (high < 0 || low < 0) return 2;
            payload.push_back(static_cast<std::uint8_t>(high * 16 + low));
        }
        std::printf("%04x\n", vellix::crc16(payload.data(), payload.size()));
    }
    return 0;
}
