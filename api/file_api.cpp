// The flash library's files (vellix_file_*): a HEX file read, checked and
// planned into the records a flash sends, whole or not at all.
#include "api/handles.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/text.h"
#include "flash/file_kind.h"
#include "flash/image.h"
#include "host/input_file.h"
#include "flash/send_plan.h"

namespace {

using namespace vellix;
using namespace vellix::api;

// ---- files ------------------------------------------------------------------

// The whole file: a regular file of at most kMaxFileBytes.
std::optional<std::string> readWholeFile(const std::string& path, std::string& error) {
    std::optional<std::filesystem::path> name = fileSystemPath(path);
    if (!name) {
        error = "the file name is not UTF-8 text";
        return std::nullopt;
    }
    flash::FileRead r = flash::readRegularFile(*name, kMaxFileBytes);
    if (r.problem == flash::FileProblem::None) return std::move(r.text);
    error = flash::fileProblemText(r, path, kMaxFileBytes, true, "an Intel HEX file");
    return std::nullopt;
}

// `owned`, when given, holds the text: it goes once checked, before the plan
// is made, as do the file's address index (unless packing needs it) and its
// records, so that a file of many tiny records is never held three times.
vellix_result loadText(vellix_file& f, std::string_view text, std::string* owned, const std::string& name,
                       unsigned int flags) {
    // Another kind of file (ELF, S-records, an image) is named as what it is,
    // not read line by line.
    const flash::FileKind kind = flash::sniffFileKind(text);
    flash::ParseResult parsed;
    const std::optional<digest::Sha256> sha256 = digest::sha256Beside(text, [&] {
        if (kind == flash::FileKind::MaybeIntelHex) parsed = flash::parseHexFile(text, f.map ? &*f.map : nullptr);
    });
    if (owned != nullptr) std::string().swap(*owned);
    if (f.expected && !sha256)
        return say(f.message, VELLIX_SHA256_MISMATCH,
                   "the system computed no SHA-256 of " + name + ", so it cannot be known to be the approved file; "
                   "nothing was loaded");
    if (f.expected && *sha256 != *f.expected)
        return say(f.message, VELLIX_SHA256_MISMATCH,
                   name + " is not the approved file: its SHA-256 is " + digest::sha256Text(*sha256) +
                       ", the one expected " + digest::sha256Text(*f.expected) + "; nothing was loaded");
    if (kind != flash::FileKind::MaybeIntelHex)
        return say(f.message, VELLIX_INVALID_FILE, name + ": " + flash::notIntelHexReason(kind, name));
    if (parsed.outOfMemory) return say(f.message, VELLIX_NO_MEMORY, "not enough memory to check " + name);
    f.errorTotal = parsed.errorCount;
    f.errors = std::move(parsed.errors);
    if (!parsed.ok()) {
        const flash::HexError& first = f.errors.front();
        return say(f.message, VELLIX_INVALID_FILE,
                    name + " is not a valid Intel HEX file for this device (" + std::to_string(f.errorTotal) +
                        (f.errorTotal == 1 ? " error" : " errors") + "); the first: " + name + ":" +
                        std::to_string(first.line) + ": " + first.reason);
    }
    // Flashing it would only erase the device.
    if (parsed.file.image.empty())
        return say(f.message, VELLIX_INVALID_FILE, flash::noDataReason(name));
    const bool pack = (flags & VELLIX_LOAD_PACK) != 0;
    if (!pack) std::vector<flash::DataPiece>().swap(parsed.file.pieces);
    flash::SendPlan plan = pack ? flash::planPackedRecords(parsed.file) : flash::planFileRecords(parsed.file);
    std::vector<flash::FileRecord>().swap(parsed.file.records);
    std::vector<std::uint8_t>().swap(parsed.file.bytes);
    if (plan.outOfMemory) return say(f.message, VELLIX_NO_MEMORY, "not enough memory to plan the records of " + name);
    std::uint64_t bytes = 0;
    for (const flash::HexRecord& r : plan.records) bytes += flash::imageBytes(r);
    const std::uint32_t crc = flash::imageCrc32(parsed.file.image);
    char crcText[16];
    std::snprintf(crcText, sizeof crcText, "%08X", static_cast<unsigned>(crc));
    std::string summary = name + ": " + std::to_string(plan.records.size()) + " records to send, " + std::to_string(bytes) +
                       " data bytes, CRC-32 0x" + crcText +
                       (sha256 ? ", file SHA-256 " + digest::sha256Text(*sha256) : std::string());
    std::string kept = name;
    // Nothing below allocates: the file is loaded whole or not at all.
    f.records = std::move(plan.records);
    f.dataBytes = bytes;
    f.crc = crc;
    f.name = std::move(kept);
    f.loaded = true;
    f.message.set(summary);
    return VELLIX_OK;
}

template <class Body>
vellix_result onFile(vellix_file* f, Body&& body) noexcept {
    if (f == nullptr) return VELLIX_INVALID_ARGUMENT;
    return guardedCall(f->message, [&] { return body(*f); });
}

}  // namespace

extern "C" {

// ---- files ------------------------------------------------------------------

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_file_new(vellix_file** file) {
    if (file == nullptr) return VELLIX_INVALID_ARGUMENT;
    *file = new (std::nothrow) vellix_file;
    return *file != nullptr ? VELLIX_OK : VELLIX_NO_MEMORY;
}

VELLIX_FLASH_API void VELLIX_FLASH_CALL vellix_file_free(vellix_file* file) {
    if (file == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(file->useLock);
        file->freeing = true;
        if (file->users > 0) return;  // the last flash using it frees it
    }
    delete file;
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_file_set_memory_map(vellix_file* file, unsigned int base,
                                                                             unsigned long long size) {
    return onFile(file, [&](vellix_file& f) {
        if (size > (1ull << 32) - base)
            return say(f.message, VELLIX_INVALID_ARGUMENT, "the memory map passes the 4 GiB address space");
        if (size == 0) {
            f.map.reset();
            return say(f.message, VELLIX_OK, "no memory map: data is not checked against one");
        }
        f.map = flash::MemoryMap{base, size};
        return say(f.message, VELLIX_OK, "memory map " + hexAddress(base) + " + " + std::to_string(size) + " bytes");
    });
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_file_expect_sha256(vellix_file* file, const char* sha256) {
    return onFile(file, [&](vellix_file& f) {
        if (sha256 == nullptr) {
            f.expected.reset();
            return say(f.message, VELLIX_OK, "no SHA-256 expected: any file is loaded");
        }
        const std::string_view text(sha256);
        const auto digest = digest::parseSha256(text);
        if (!digest) {
            std::string given = "a text of " + std::to_string(text.size()) + " bytes";
            if (text.size() <= 80 && fromUtf8(text)) {
                given.assign(1, '"');
                given.append(text);
                given.push_back('"');
            }
            return say(f.message, VELLIX_INVALID_ARGUMENT,
                       "a SHA-256 is the 64 hex digits that sha256sum prints, not " + given);
        }
        f.expected = digest;
        return say(f.message, VELLIX_OK, "the loads that follow take only the file of SHA-256 " + digest::sha256Text(*digest));
    });
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_file_load(vellix_file* file, const char* path,
                                                                   unsigned int flags) {
    return onFile(file, [&](vellix_file& f) {
        f.clear();
        if (path == nullptr) return say(f.message, VELLIX_INVALID_ARGUMENT, "no file path was given (NULL)");
        if ((flags & ~VELLIX_LOAD_PACK) != 0) return say(f.message, VELLIX_INVALID_ARGUMENT, "unknown load flags");
        const std::string name = path;
        std::string error;
        std::optional<std::string> text = readWholeFile(name, error);
        if (!text) return say(f.message, VELLIX_INVALID_FILE, error + "; nothing was loaded");
        return loadText(f, *text, &*text, name, flags);
    });
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_file_load_text(vellix_file* file, const char* text,
                                                                        size_t length, unsigned int flags) {
    return onFile(file, [&](vellix_file& f) {
        f.clear();
        if (text == nullptr && length > 0)
            return say(f.message, VELLIX_INVALID_ARGUMENT, "no text was given (NULL)");
        if ((flags & ~VELLIX_LOAD_PACK) != 0) return say(f.message, VELLIX_INVALID_ARGUMENT, "unknown load flags");
        if (length > kMaxFileBytes)
            return say(f.message, VELLIX_INVALID_FILE, flash::tooLargeText("the text", kMaxFileBytes, true));
        return loadText(f, std::string_view(text != nullptr ? text : "", length), nullptr, "the text", flags);
    });
}

VELLIX_FLASH_API const char* VELLIX_FLASH_CALL vellix_file_message(const vellix_file* file) {
    return file != nullptr ? file->message.c_str() : "";
}

VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_file_error_count(const vellix_file* file) {
    return file != nullptr ? clamp32(file->errors.size()) : 0;
}

VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_file_error_total(const vellix_file* file) {
    return file != nullptr ? clamp32(file->errorTotal) : 0;
}

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_file_error(const vellix_file* file, unsigned int index,
                                                                    unsigned int* line, const char** reason) {
    if (file == nullptr || index >= file->errors.size()) return VELLIX_INVALID_ARGUMENT;
    const flash::HexError& e = file->errors[index];
    if (line != nullptr) *line = e.line;
    if (reason != nullptr) *reason = e.reason.c_str();
    return VELLIX_OK;
}

VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_file_record_count(const vellix_file* file) {
    return file != nullptr && file->loaded ? clamp32(file->records.size()) : 0;
}

VELLIX_FLASH_API unsigned long long VELLIX_FLASH_CALL vellix_file_data_bytes(const vellix_file* file) {
    return file != nullptr && file->loaded ? file->dataBytes : 0;
}

VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_file_crc32(const vellix_file* file) {
    return file != nullptr && file->loaded ? file->crc : 0;
}

}  // extern "C"
