#include "flash/file_kind.h"

namespace vellix::flash {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// A first line "S" digit hex digits: an S-record.
bool firstLineIsSRecord(std::string_view text) {
    if (text.size() < 4 || text[0] != 'S' || text[1] < '0' || text[1] > '9') return false;
    std::size_t i = 2;
    while (i < text.size() && isHexDigit(text[i])) ++i;
    return i >= 4 && (i == text.size() || text[i] == '\r' || text[i] == '\n');
}

// A byte no text file holds (tabs, line and page ends, Ctrl-Z aside).
bool binaryByte(unsigned char c) { return c < 0x09 || (c > 0x0D && c < 0x20 && c != 0x1A) || c == 0x7F; }

}  // namespace

FileKind sniffFileKind(std::string_view text) noexcept {
    if (startsWith(text, "\x7f" "ELF")) return FileKind::Elf;
    if (startsWith(text, "\xEF\xBB\xBF")) return FileKind::Utf8ByteOrderMark;
    if (startsWith(text, "\xFF\xFE") || startsWith(text, "\xFE\xFF") || startsWith(text, std::string_view(":\0", 2)) ||
        startsWith(text, std::string_view("\0:", 2)))
        return FileKind::Utf16;
    if (firstLineIsSRecord(text)) return FileKind::SRecord;
    // A HEX file may end in NULs; one whose first record begins with its
    // start code is judged line by line.
    const std::size_t first = text.find_first_not_of(" \t\r\n\v\f");
    if (first != std::string_view::npos && text[first] != ':')
        for (std::size_t i = 0; i < text.size() && i < 512; ++i)
            if (binaryByte(static_cast<unsigned char>(text[i]))) return FileKind::Binary;
    return FileKind::MaybeIntelHex;
}

std::string notIntelHexReason(FileKind kind, const std::string& name) {
    switch (kind) {
        case FileKind::MaybeIntelHex: return {};
        case FileKind::Elf:
            return "this is an ELF file, not Intel HEX; convert it with objcopy -O ihex " + name + " firmware.hex";
        case FileKind::SRecord:
            return "this is a Motorola S-record file, not Intel HEX; convert it with objcopy -I srec -O ihex " + name +
                   " firmware.hex";
        case FileKind::Utf16:
            return "this is UTF-16 text; Intel HEX is ASCII: save it as ASCII or UTF-8 without a byte-order mark";
        case FileKind::Utf8ByteOrderMark:
            return "the file begins with a UTF-8 byte-order mark (EF BB BF), which is not part of Intel HEX: save it "
                   "without one";
        case FileKind::Binary:
            return "this is binary data, not Intel HEX text; a raw image is flashed with --base ADDRESS, the address "
                   "of its first byte";
    }
    return {};
}

std::string noDataReason(const std::string& name) { return name + " holds no data; nothing to flash"; }

std::string noDataHint() { return "to erase the device, run `vellix erase`"; }

std::string pastWindowEndHint(const std::string& file) {
    return "if the data are meant to run on past 0xFFFF, objcopy -I ihex -O ihex " + file +
           " fixed.hex rewrites the file with records that end there; if they are meant to wrap to offset 0, have "
           "the tool that made the file (or srec_cat) split them there";
}

}  // namespace vellix::flash
