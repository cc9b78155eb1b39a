// The flasher's file: read whole within its bound (a file, or standard
// input for `flash -`), checked (its kind, its SHA-256, every line), and
// planned into the records to send, before any device is looked at.
#include <fmt/format.h>

#include "cli/flasher_run.h"
#include "cli/text.h"
#include "digest/sha256.h"
#include "flash/file_kind.h"
#include "flash/image.h"
#include "flash/send_plan.h"

namespace vellix::cli {
namespace {

using flash::BlankSkip;
using flash::FileKind;
using flash::HexError;
using flash::ImageRun;
using flash::MemoryMap;
using flash::ParseResult;
using flash::SendPlan;
using flash::Split;

// A vector's memory let go, not only its elements.
template <class T>
void letGo(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

constexpr std::uint64_t kMaxInputBytes = flash::kMaxHexFileBytes;
// A raw image is held as HEX text too, some three times its size.
constexpr std::uint64_t kMaxBinaryInputBytes = 64ull << 20;

// The whole file: a regular file of at most `limit` bytes.
std::optional<std::string> readInputFile(const std::string& path, std::uint64_t limit, bool binary, std::string& error,
                                         flash::FileIdentity& identity) {
    flash::FileRead r = flash::readRegularFile(fsPath(path), limit);  // a wide name on Windows
    identity = r.identity;
    if (r.problem == flash::FileProblem::None) return std::move(r.text);
    error = flash::fileProblemText(r, path, limit, !binary, "a file, or - and the data on standard input");
    if (r.problem == flash::FileProblem::TooLarge) error += "; nothing was sent";
    return std::nullopt;
}

// All of standard input (`flash -`), up to `limit` bytes, as bytes. A stop
// request ends the read at once: `code` is then the stop's.
std::optional<std::string> readStandardInput(std::FILE* in, std::uint64_t limit, bool binary, std::string& error,
                                             int& code) {
    setBinaryMode(in);
    std::string text;
    std::vector<char> piece(1 << 16);
    const InterruptibleRead interruptible;
    for (;;) {
        if (stopRequested().load()) break;
        const std::size_t got = std::fread(piece.data(), 1, piece.size(), in);
        if (text.size() + got > limit) {
            error = flash::tooLargeText("standard input", limit, !binary) + "; nothing was sent";
            return std::nullopt;
        }
        text.append(piece.data(), got);
        if (got < piece.size()) break;
    }
    if (stopRequested().load()) {
        error = stoppedBy() + " while standard input was read; nothing was sent";
        code = stoppedExit();
        return std::nullopt;
    }
    if (std::ferror(in)) {
        error = "cannot read standard input";
        return std::nullopt;
    }
    return text;
}

}  // namespace

// The file's bytes, from the file or standard input; the reason in
// `error` (and a stop's exit code in `code`) when there are none.
std::optional<std::string> Flasher::readInput(std::string& error, int& code) {
    const std::uint64_t limit = raw() ? kMaxBinaryInputBytes : kMaxInputBytes;
    if (a_.file != "-") return readInputFile(a_.file, limit, raw(), error, input_);
    std::FILE* in = hooks_.in != nullptr ? hooks_.in : stdin;
    auto text = readStandardInput(in, limit, raw(), error, code);
    const flash::DescriptorFacts facts = flash::describeDescriptor(fileNumber(in));
    if (facts.regular) input_ = facts.identity;
    return text;
}

bool Flasher::loadFile(const MemoryMap* map) {
    report_.file = a_.file;
    report_.base = a_.base;
    fileName_ = a_.file == "-" ? "<stdin>" : a_.file;
    ParseResult parsed;
    {
        std::string error;
        int code = kExitUsage;
        const auto text = readInput(error, code);
        // An output in the input's place would destroy it, even one that
        // could not be read whole; nothing of it is written.
        for (auto* f : {&imageOut_, &simLog_})
            if (*f && isInput(flash::identityOf(fsPath((*f)->path())))) {
                const std::string e = isInputText(f == &imageOut_ ? "--image-out" : "--sim-log", (*f)->path());
                imageOut_.reset();
                simLog_.reset();
                if (!text) report_.hints.push_back(error);
                refuseFile(e + "; nothing was sent");
                report_.cause = "output";
                return false;
            }
        if (!text) {
            if (report_.hints.empty() && code == kExitUsage)
                report_.hints.push_back(a_.file == "-" ? "give the file's data on standard input, or its name"
                                                       : "check the file's name, and that this user may read it");
            return refuseFile(error, code);
        }
        report_.reached.fileRead = true;
        if (!checkText(*text, map, parsed)) return false;
    }  // the text goes once checked: the plan is made from the file
    if (parsed.outOfMemory)
        return refuseFile(fmt::format("not enough memory to check {}; nothing was sent", fileName_), kExitTransfer);
    if (!parsed.ok()) return refuseInvalid(parsed);
    // Flashing it would only erase the device, which `erase` says outright.
    if (parsed.file.image.empty()) {
        report_.fileRecords = parsed.file.records.size();
        report_.error = flash::noDataReason(fileName_);
        report_.cause = "file";
        report_.hints.push_back(flash::noDataHint());
        report_.exitCode = kExitUsage;
        return false;
    }
    file_ = std::move(parsed.file);
    return planRecords(map);
}

// Checks the text as what it is (a raw image with --base, else Intel HEX)
// and takes its digest, hashed while it is checked: false when refused.
bool Flasher::checkText(const std::string& text, const MemoryMap* map, ParseResult& parsed) {
    bool refused = false;
    std::string hex;
    const auto digest = digest::sha256Beside(text, [&] {
        if (raw()) {
            refused = !rawImageAsHex(text, map, hex);
            if (!refused) parsed = parseHexFile(hex, map);
        } else if (const std::string why = notIntelHex(text); !why.empty()) {
            refused = !refuseFile(why);
        } else {
            parsed = parseHexFile(text, map);
        }
    });
    return approved(digest) && !refused;
}

// A file with errors: each named with its line, and what mends them.
bool Flasher::refuseInvalid(const ParseResult& parsed) {
    report_.fileErrors = parsed.errors;
    report_.fileErrorCount = parsed.errorCount;
    for (const HexError& e : parsed.errors) console_.fileError(fileName_, e.line, e.reason);
    if (parsed.errorCount > parsed.errors.size())
        console_.fileError(fileName_, 0, fmt::format("... and {} more", parsed.errorCount - parsed.errors.size()));
    if (parsed.pastWindowEnd) {
        report_.hints.push_back(flash::pastWindowEndHint(a_.file == "-" ? "FILE" : a_.file));
    }
    if (parsed.mixedBases) {
        const std::string name = a_.file == "-" ? "FILE" : a_.file;
        report_.hints.push_back(fmt::format(
            "if the two bases are meant to add up, objcopy -I ihex -O ihex {0} fixed.hex rewrites the file "
            "with one kind of address record; if the last one is meant to replace the other, python3 -c "
            "\"import sys, intelhex; intelhex.IntelHex(sys.argv[1]).write_hex_file('fixed.hex')\" {0} does",
            name));
    }
    if (report_.hints.empty())
        report_.hints.push_back("each error is named with its line above: have the tool that made the file "
                                "write it again, or mend those lines");
    return refuseFile(fmt::format("{} is not a valid Intel HEX file for this device ({} error{}); nothing was sent",
                                  fileName_, parsed.errorCount, parsed.errorCount == 1 ? "" : "s"));
}

// The records to send, made from the file checked.
bool Flasher::planRecords(const MemoryMap* map) {
    report_.reached.planned = true;
    report_.fileRecords = file_.records.size();
    // A plan as in the file needs no address index: it goes before the
    // plan is made, and so that a file of many tiny records is never held
    // three times, the records' own copies go once it is made. The image
    // stays, for the output files and the estimate.
    if (!a_.pack) letGo(file_.pieces);
    SendPlan plan = a_.pack ? planPackedRecords(file_) : planFileRecords(file_);
    if (plan.outOfMemory) {
        report_.error = fmt::format("not enough memory to plan the records of {}; nothing was sent", fileName_);
        report_.exitCode = kExitTransfer;
        return false;
    }
    std::optional<BlankSkip> skipped;
    if (a_.skipBlank && map != nullptr) skipped = skipBlankRecords(plan, *map);
    records_ = std::move(plan.records);
    plannedBytes_ = 0;
    for (const HexRecord& r : records_) plannedBytes_ += imageBytes(r);
    report_.plannedRecords = records_.size();
    report_.addressRecordsAdded = plan.addressRecordsAdded;
    report_.splits = plan.splits;
    report_.packed = a_.pack;
    report_.imageBytes = file_.dataBytes;
    report_.imageCrc = imageCrc32(file_.image);
    for (const ImageRun& run : file_.image) report_.runs.emplace_back(run.address, run.bytes.size());

    std::string where;
    if (!file_.image.empty())
        where = fmt::format(" at {:#010x}..{:#010x}", file_.image.front().address,
                            file_.image.back().address + file_.image.back().bytes.size() - 1);
    console_.info(fmt::format("{}: {} records, {} data bytes in {} run{}{}", fileName_, report_.fileRecords,
                              file_.dataBytes, file_.image.size(), file_.image.size() == 1 ? "" : "s", where));
    if (a_.pack)
        console_.info(fmt::format("packed into {} records ({} as in the file)", records_.size(),
                                  planFileRecords(file_).records.size()));
    letGo(file_.records);
    letGo(file_.bytes);
    letGo(file_.pieces);
    if (skipped) {
        report_.blankRecordsSkipped = skipped->dataRecords + skipped->addressRecords;
        report_.blankBytesSkipped = skipped->bytes;
        console_.info(fmt::format("--skip-blank: {} records left out, {} bytes of 0xFF that the erase leaves ({} "
                                  "records to send)",
                                  report_.blankRecordsSkipped, skipped->bytes, records_.size()));
    }
    for (const Split& s : plan.splits)
        console_.info(fmt::format("{}:{}: record sent as {} parts ({})", fileName_, s.line, s.parts,
                                  s.tooLong && s.crossesWindow ? "too long for one frame, crosses 64 KiB"
                                  : s.tooLong                  ? "too long for one frame"
                                                               : "crosses a 64 KiB boundary"));
    return true;
}

std::string Flasher::isInputText(const char* option, const std::string& output) const {
    return fmt::format("{} {} is {} itself, the file to flash: writing there would spoil it; give {} another file",
                       option, output, fileName_, option);
}

// Records the file's digest; false, with the run refused, when --sha256
// names another (whatever else the check found: this is not the file).
bool Flasher::approved(const std::optional<digest::Sha256>& digest) {
    if (digest) report_.sha256 = digest::sha256Text(*digest);
    if (!a_.sha256 || (digest && *digest == *a_.sha256)) return true;
    report_.hints.clear();
    if (!digest) {
        refuseFile(fmt::format("the system computed no SHA-256 of {}, so --sha256 cannot be checked; nothing was sent",
                               fileName_));
        report_.cause = "system";
        return false;
    }
    refuseFile(fmt::format("{} is not the approved file: its SHA-256 is {}, --sha256 gives {}; nothing was sent",
                           fileName_, report_.sha256, digest::sha256Text(*a_.sha256)));
    report_.hints.push_back("check that this is the file that was approved, and that --sha256 is its digest as "
                            "sha256sum prints it");
    report_.cause = "sha256_mismatch";
    return false;
}

bool Flasher::refuseFile(std::string error, int code) {
    report_.error = std::move(error);
    report_.cause = code == kExitUsage ? "file" : code >= kExitSignalBase ? "stopped" : "no_memory";
    report_.exitCode = code;
    return false;
}

// Why the text is not read as Intel HEX (empty: it is).
std::string Flasher::notIntelHex(const std::string& text) const {
    const FileKind kind = flash::sniffFileKind(text);
    if (isBinaryName(a_.file) && kind != FileKind::Elf && (text.empty() || text[0] != ':'))
        return fmt::format("{} is named as a raw binary image (*.bin): give --base ADDRESS, the address its first "
                           "byte goes to",
                           fileName_);
    if (kind == FileKind::MaybeIntelHex) return {};
    return fileName_ + ": " + flash::notIntelHexReason(kind, fileName_);
}

// A raw image as the HEX text the rest of the flash works from; false,
// with the reason reported, when it cannot go where --base puts it.
bool Flasher::rawImageAsHex(const std::string& bytes, const MemoryMap* map, std::string& hex) {
    if (bytes.empty()) return refuseFile(fileName_ + " is empty; nothing to flash");
    if (const FileKind kind = flash::sniffFileKind(bytes); kind == FileKind::Elf)
        return refuseFile(fileName_ + ": " + flash::notIntelHexReason(kind, fileName_));
    if (bytes[0] == ':' && flash::parseHexFile(bytes, nullptr).ok())
        return refuseFile(fmt::format("{} is an Intel HEX file, which holds its own addresses: leave out --base",
                                      fileName_));
    const std::uint64_t end = std::uint64_t{*a_.base} + bytes.size();
    if (end > (1ull << 32))
        return refuseFile(fmt::format("{}: its {} bytes from --base {:#010x} run past the 32-bit address space; "
                                      "nothing was sent",
                                      fileName_, bytes.size(), *a_.base));
    if (map != nullptr && !map->holds(*a_.base, bytes.size()))
        return refuseFile(fmt::format("{}: its {} bytes at {:#010x}..{:#010x} lie outside the device's memory "
                                      "{:#010x}..{:#010x}; nothing was sent",
                                      fileName_, bytes.size(), *a_.base, end - 1, map->base,
                                      std::uint64_t{map->base} + map->size - 1));
    ImageRun run{*a_.base, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    hex = flash::toIntelHex({std::move(run)});
    if (hex.empty())
        return refuseFile(fmt::format("not enough memory to check {}; nothing was sent", fileName_), kExitTransfer);
    return true;
}

}  // namespace vellix::cli
