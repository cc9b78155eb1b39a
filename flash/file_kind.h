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

// A file that checks but holds no data byte is refused: flashing it would
// only erase the device, which `vellix erase` says outright.
std::string noDataReason(const std::string& name);
std::string noDataHint();

// For a file with a data record that runs past offset 0xFFFF: how to mend
// it; `file` is the file as the user would type it in a command.
std::string pastWindowEndHint(const std::string& file);

}  // namespace vellix::flash
