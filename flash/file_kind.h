// What a file given as Intel HEX is, when its first bytes tell that it is
// something else: the usual mistakes (the ELF file the build also made,
// S-records, text saved as UTF-16 or with a byte-order mark, raw binary),
// each with what to do about it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vellix::flash {

enum class FileKind : std::uint8_t {
    MaybeIntelHex,  // nothing says otherwise: the parser judges it
    Elf,
    SRecord,
    Utf16,
    Utf8ByteOrderMark,
    Binary,
};

FileKind sniffFileKind(std::string_view text) noexcept;

// Why a file of that kind is not read, and how to make an Intel HEX file of
// it; `name` is the file as the user named it.
std::string notIntelHexReason(FileKind kind, const std::string& name);

}  // namespace vellix::flash
