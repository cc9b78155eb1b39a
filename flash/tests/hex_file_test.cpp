// The engine's Intel HEX reader and record planner. Plans are checked by
// programming them into the strict simulated bootloader, whose own record
// parser (not this code's) decides where every byte lands.
#include "flash/hex_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim/simulated_system.h"
#include "flash/file_kind.h"
#include "device/device_link.h"
#include "flash/image.h"
#include "flash/send_plan.h"
#include "host/session.h"
#include "exports/exchange.h"
#include "protocol/commands.h"
#include "sim/bootloader.h"
#include "sim/backend.h"
#include "sim/world.h"

namespace vellix::flash {
namespace {

using sim::Scenario;
using sim::SimulatedSystem;

using Bytes = std::vector<std::uint8_t>;

// A null map gives the reader no device memory to hold the data against, so addresses such as
// 0x1D000000 can be tested without a device that has them.
ParseResult parse(const std::string& text, const MemoryMap* map = nullptr) { return parseHexFile(text, map); }

// Gives one "line: reason" row per error, in the order the reader lists them, and an empty string
// for none. The tests stream it into their assertions, so a file refused by surprise shows why in
// the failure message.
std::string errorsOf(const ParseResult& r) {
    std::string out;
    for (const auto& e : r.errors) out += std::to_string(e.line) + ": " + e.reason + "\n";
    return out;
}

// --- valid files ---------------------------------------------------------------

TEST(HexFileParse, ReadsRecordsAndTheImageUnderEachAddressingMode) {
    // The addresses expected below follow from the bases: segment 0x1000 shifted left by 4 is
    // 0x10000, and with offset 0xFFFE that gives 0x1FFFE; linear 0x0002 shifted left by 16 is
    // 0x20000, and with offset 0xFFFD that gives 0x2FFFD. Segment 0 has to come before the linear
    // record, or the last data would stand under two nonzero bases and be refused as ambiguous.
    const std::string text =
        ":0400000001020304F2\r\n"    // 0x00000000, no extended address yet
        ":020000021000EC\n"          // segment 0x1000: base 0x10000
        ":02FFFE00AABB9C\n"          // up to the segment's last byte, 0x1FFFF
        ":020000020000FC\n"          // segment 0 again: readers agree on the linear base alone
        ":020000040002F8\n"          // linear 0x00020000
        ":03FFFD001122339B\n"        // up to the window's last byte, 0x2FFFF
        ":0400000500001234B1\n"      // start linear address
        "\n"
        ":00000001FF\n";
    const ParseResult r = parse(text);
    ASSERT_TRUE(r.ok()) << errorsOf(r);
    // The address, start and end-of-file records count here as well as the data; the blank line
    // does not. dataBytes counts the data records alone: 4 + 2 + 3.
    EXPECT_EQ(r.file.records.size(), 8u);
    EXPECT_EQ(r.file.dataBytes, 9u);
    ASSERT_EQ(r.file.image.size(), 3u);
    EXPECT_EQ(r.file.image[0].address, 0x00000000u);
    EXPECT_EQ(r.file.image[0].bytes, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(r.file.image[1].address, 0x0001FFFEu);
    EXPECT_EQ(r.file.image[1].bytes, (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(r.file.image[2].address, 0x0002FFFDu);
    EXPECT_EQ(r.file.image[2].bytes, (Bytes{0x11, 0x22, 0x33}));
    EXPECT_EQ(r.file.lineOf(0x0002FFFF), 6u);
    EXPECT_EQ(r.file.lineOf(0x0001FFFE), 3u);
    EXPECT_EQ(r.file.lineOf(0x00000010), 0u);
}

// What other tools write around the records: each variant holds the same
// four bytes at 0.
TEST(HexFileParse, TakesTheLineEndsAndTrailersOtherToolsWrite) {
    const std::string rec = ":0400000001020304F2";
    const std::string end = ":00000001FF";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"LF", rec + "\n" + end + "\n"},
        {"CR LF", rec + "\r\n" + end + "\r\n"},
        {"CR alone", rec + "\r" + end + "\r"},
        {"CR alone, no last line end", rec + "\r" + end},
        {"mixed", rec + "\r" + "\r\n" + end + "\n"},
        {"blank lines", "\n" + rec + "\n\n\r\n" + end + "\n\n"},
        {"white space after the end", rec + "\n" + end + "\n  \n\t\r\n \f"},
        {"NULs after the end", rec + "\n" + end + "\n" + std::string(300, '\0')},
        {"Ctrl-Z after the end", rec + "\r\n" + end + "\r\n\x1A"},
        {"all of them", rec + "\r" + end + "\r\n\n \x1A" + std::string(3, '\0')},
    };
    // Every variant must give the same single run, so a line end taken wrongly shows as an error
    // or as different bytes, and the trace names the variant that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParseResult r = parse(c.text);
        ASSERT_TRUE(r.ok()) << errorsOf(r);
        ASSERT_EQ(r.file.image.size(), 1u);
        EXPECT_EQ(r.file.image[0].bytes, (Bytes{1, 2, 3, 4}));
        EXPECT_FALSE(r.pastWindowEnd);
    }
}

// The first record covers 0 to 3 and the second starts at 4, so they touch without overlapping.
// Runs follow the addresses and not the records, which is why two lines give one run of eight
// bytes.
TEST(HexFileParse, AdjacentRecordsMergeIntoOneRun) {
    const ParseResult r = parse(":0400000001020304F2\n:0400040005060708DE\n:00000001FF\n");
    ASSERT_TRUE(r.ok()) << errorsOf(r);
    ASSERT_EQ(r.file.image.size(), 1u);
    EXPECT_EQ(r.file.image[0].bytes, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

// --- broken files: each error names its line ---------------------------------------

struct BrokenCase {
    const char* name;
    std::string text;
    // Counted from 1, blank or broken lines included. For a missing end-of-file record it is the
    // last line, and 1 for an empty file.
    std::uint32_t line;
    const char* reason;  // a part of the message
    std::uint64_t mapSize = 0;  // nonzero: a memory map from 0
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a
// failure would show the struct as raw bytes instead of the case's name.
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

// Holds no state; it is there so that TEST_P can run one body over the whole table of cases.
class HexFileBroken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(HexFileBroken, IsRefusedWithItsLineAndReason) {
    const BrokenCase& c = GetParam();
    // With mapSize 0 the map is built but not passed on, since an empty map and no map are
    // different things to ask of the reader.
    MemoryMap map{0, c.mapSize};
    const ParseResult r = parse(c.text, c.mapSize ? &map : nullptr);
    ASSERT_FALSE(r.ok());
    // Exactly one error, so that a broken line does not set off others behind it. This is also
    // what makes errors[0] below the right one to look at, and why it is an ASSERT.
    ASSERT_EQ(r.errors.size(), 1u) << errorsOf(r);
    EXPECT_EQ(r.errors[0].line, c.line);
    // Looks for a part of the message, so the table pins the facts that matter, such as a column
    // or a range, and leaves the words around them free.
    EXPECT_NE(r.errors[0].reason.find(c.reason), std::string::npos) << r.errors[0].reason;
}

const std::string kOk = ":0400000001020304F2\n";
const std::string kEnd = ":00000001FF\n";

// Apart from its fault, a case is kept well formed, checksum included, so that the expected reason
// is the one reported. In CountTooLarge, for instance, 05 + 10 + 01 + 02 + 03 + 04 is 0x1F and the
// line ends in its complement 0xE1: the sum is right and the count alone is wrong.
// StraddlingMemoryEnd puts data at 0x3FFFC to 0x3FFFF in a memory of 0x3FFFE bytes, so just its
// last two bytes lie outside. The name of a case becomes part of the test's name, so it must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    HexFile, HexFileBroken,
    ::testing::Values(
        BrokenCase{"NoStartCode", kOk + "0400100001020304E2\n" + kEnd, 2, "no start code"},
        BrokenCase{"LeadingBlank", kOk + " :0400100001020304E2\n" + kEnd, 2, "no start code"},
        BrokenCase{"NotHexDigit", kOk + ":04001000010G0304E2\n" + kEnd, 2, "'G' at column 13"},
        BrokenCase{"TrailingBlank", kOk + ":0400100001020304E2 \n" + kEnd, 2, "0x20 at column 20"},
        BrokenCase{"OddLength", kOk + ":0400100001020304E\n" + kEnd, 2, "odd number"},
        BrokenCase{"TooShort", ":00000001\n" + kEnd, 1, "too short"},
        BrokenCase{"CountTooLarge", kOk + ":0500100001020304E1\n" + kEnd, 2, "byte count says 5 data bytes, the line holds 4"},
        BrokenCase{"CountTooSmall", kOk + ":0300100001020304E3\n" + kEnd, 2, "byte count says 3"},
        BrokenCase{"Checksum", kOk + ":0400100001020304E3\n" + kEnd, 2, "checksum 0xE3, 0xE2 expected"},
        BrokenCase{"RecordType06", kOk + ":00000006FA\n" + kEnd, 2, "unknown record type 0x06"},
        BrokenCase{"LinearOneByte", ":01000004FFFC\n" + kEnd, 1, "extended linear address record with 1 data bytes, 2 required"},
        BrokenCase{"SegmentAddressField", ":020010021000DC\n" + kEnd, 1, "address field 0010"},
        BrokenCase{"StartLinearTwoBytes", ":020000050000F9\n" + kEnd, 1, "start linear address record with 2"},
        BrokenCase{"EndOfFileWithData", kOk + ":01000001AA54\n" + kEnd, 2, "end-of-file record with 1"},
        BrokenCase{"NoEndOfFile", kOk + ":0400100001020304E2\n", 2, "no end-of-file record"},
        BrokenCase{"EmptyFile", "", 1, "no end-of-file record"},
        BrokenCase{"RecordAfterEnd", kOk + kEnd + ":0400100001020304E2\n", 3, "after the end-of-file record of line 2"},
        BrokenCase{"OverlapSameAddress", kOk + ":0400100001020304E2\n:0200020011AA41\n" + kEnd, 3,
                   "data at 0x00000002..0x00000003 overlaps the data of line 1"},
        BrokenCase{"OverlapThroughSegment", kOk + ":020000020000FC\n:0400000001020304F2\n" + kEnd, 3,
                   "overlaps the data of line 1"},
        BrokenCase{"OverlapOfSegmentAndLinear",
                   ":020000020000FC\n:0400000001020304F2\n:020000040000FA\n:0200020011AA41\n" + kEnd, 4,
                   "data at 0x00000002..0x00000003 overlaps the data of line 2"},
        BrokenCase{"OutsideMemory", kOk + ":020000040004F6\n:0400000001020304F2\n" + kEnd, 3,
                   "data at 0x00040000..0x00040003 lies outside the device's memory 0x00000000..0x0003FFFF", 0x40000},
        BrokenCase{"StraddlingMemoryEnd", ":020000040003F7\n:04FFFC0001020304F7\n" + kEnd, 2,
                   "outside the device's memory", 0x3FFFE},
        // Where data past 0xFFFF goes, the format and the readers disagree.
        BrokenCase{"PastTheWindow", ":020000040002F8\n:03FFFE001122339A\n" + kEnd, 2,
                   "offset 0xFFFE..0x10000 runs past 0xFFFF, the end of its 64 KiB window"},
        BrokenCase{"PastTheWindowWithoutABase", ":04FFFE0001020304F5\n" + kEnd, 1, "the end of its 64 KiB window"},
        BrokenCase{"PastTheSegment", ":020000021000EC\n:02FFFF00AABB9B\n" + kEnd, 2, "the end of its 64 KiB segment"},
        // White space and Ctrl-Z are taken only after the end-of-file record.
        BrokenCase{"BlankLineOfSpaces", kOk + "   \n" + kEnd, 2, "no start code: the line begins with ' '"},
        BrokenCase{"CtrlZBeforeTheEnd", kOk + "\x1A\n" + kEnd, 2, "byte 0x1A"},
        BrokenCase{"RecordAfterTheEndAndNuls", kOk + kEnd + std::string(2, '\0') + kOk, 3,
                   "after the end-of-file record of line 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Files that set both kinds of base, from the table Python's reader is
// tested on too. Where it is taken, the image is where objcopy (which adds
// the two bases) puts it, and so where python's intelhex (the last wins).
TEST(HexFileParse, DataUnderBothKindsOfBaseIsRefusedWhereReadersDisagree) {
    // VELLIX_TEST_DATA must be defined by the build as a string literal, because it is joined to
    // the file name at compile time.
    std::ifstream table(VELLIX_TEST_DATA "/mixed_bases.txt");
    ASSERT_TRUE(table) << "tests/data/mixed_bases.txt";
    std::size_t cases = 0;
    for (std::string row; std::getline(table, row);) {
        if (row.empty() || row[0] == '#') continue;
        std::istringstream fields(row);
        std::string name, refused, item;
        fields >> name >> refused;
        SCOPED_TRACE(name);
        std::string text;
        std::map<std::uint32_t, std::uint8_t> expected;  // address -> byte, bases added
        std::uint32_t segment = 0, linear = 0;
        while (fields >> item) {
            // An item has fixed columns: two hex digits of type, a separator, four of offset, a
            // separator, then the data from column 8. The separators are skipped without being
            // looked at.
            const auto type = static_cast<std::uint8_t>(std::stoul(item.substr(0, 2), nullptr, 16));
            const auto offset = static_cast<std::uint16_t>(std::stoul(item.substr(3, 4), nullptr, 16));
            Bytes data;
            // Takes the digits in pairs and stops before a lone last one. An item that ends right
            // after its offset gives a record with no data.
            for (std::size_t i = 8; i + 1 < item.size(); i += 2)
                data.push_back(static_cast<std::uint8_t>(std::stoul(item.substr(i, 2), nullptr, 16)));
            // The text is built with recordText, which supplies the byte count and the checksum,
            // so the table needs neither.
            text += recordText(HexRecord{0, type, offset, data}) + "\n";
            // Segment 0x1000 gives 0x10000 here, and linear 0x0001 gives 0x10000 on the next line.
            // Neither resets the other: the two stay in force together until their own kind
            // changes them, which is what adding the bases means.
            if (type == kExtendedSegment) segment = ((data[0] << 8) | data[1]) << 4;
            if (type == kExtendedLinear) linear = ((data[0] << 8) | data[1]) << 16;
            if (type == kData)
                for (std::size_t i = 0; i < data.size(); ++i) expected[segment + linear + offset + i] = data[i];
        }
        // The end-of-file record is added here, so a row must not bring its own.
        text += kEnd;
        const ParseResult r = parse(text);
        if (refused == "-") {
            ASSERT_TRUE(r.ok()) << errorsOf(r);
            EXPECT_FALSE(r.mixedBases);
            // The runs are flattened to one entry per address before the comparison. Where one run
            // ends and the next begins then does not matter, while a missing, extra or misplaced
            // byte does.
            std::map<std::uint32_t, std::uint8_t> image;
            for (const ImageRun& run : r.file.image)
                for (std::size_t i = 0; i < run.bytes.size(); ++i) image[run.address + i] = run.bytes[i];
            EXPECT_EQ(image, expected);
        } else {
            // However many data records follow the mixed bases, one error is expected, at the line
            // the table names.
            ASSERT_EQ(r.errors.size(), 1u) << errorsOf(r);
            EXPECT_EQ(r.errors[0].line, std::stoul(refused));
            EXPECT_TRUE(r.mixedBases);
            EXPECT_NE(r.errors[0].reason.find("under two bases"), std::string::npos) << r.errors[0].reason;
            EXPECT_NE(r.errors[0].reason.find("so where it goes is ambiguous"), std::string::npos);
        }
        ++cases;
    }
}

TEST(HexFileParse, NamesBothBasesAndBothReadingsOfMixedData) {
    // Segment 0x1000 and linear 0x0001 both come to 0x10000, so just the kind and the line number
    // tell the two bases apart in the message. Added they are 0x20000, and with offset 0x0010 that
    // gives 0x20010; the last one alone gives 0x10010.
    const ParseResult r = parse(":020000021000EC\n:020000040001F9\n:04001000A1A2A3A462\n" + kEnd);
    ASSERT_EQ(r.errors.size(), 1u) << errorsOf(r);
    // The whole text is compared, unlike in the cases above, because the user has to find both
    // records and both addresses in it. Any change of its wording has to be made here too.
    EXPECT_EQ(r.errors[0].reason,
              "data at offset 0x0010 under two bases: the extended linear address record of line 2 (0x00010000) and "
              "the extended segment address record of line 1 (0x00010000); objcopy adds them (0x00020010), python's "
              "intelhex takes the last (0x00010010), so where it goes is ambiguous");
}

// A record's data, in place or on the heap, copies and moves as a vector would.
TEST(RecordData, CopiesAndMovesAsAVectorWould) {
    // From no data at all to 255 bytes, the most that a record's one-byte count can state.
    for (const std::size_t n : {0u, 1u, 8u, 9u, 54u, 255u}) {
        SCOPED_TRACE(n);
        Bytes bytes(n);
        // 31 is odd, so the values do not repeat within 256 bytes: a byte that is lost, doubled or
        // moved by a copy changes the result.
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
        RecordData d(bytes);
        EXPECT_EQ(d.size(), n);
        EXPECT_EQ(d.bytes(), bytes);
        RecordData copy = d;
        // An empty record has no byte to change, so there the copy stays equal, which is what the
        // comparison with n == 0 below allows for. For the other sizes, d must not see the change.
        if (n > 0) copy[0] ^= 0xFF;  // a copy of its own
        EXPECT_EQ(d, bytes);
        EXPECT_EQ(copy == d, n == 0);
        // Assigns over data of the same size whose first byte was changed, so an assignment that
        // kept the old contents would show.
        copy = d;
        EXPECT_EQ(copy, d);
        RecordData moved = std::move(copy);
        EXPECT_EQ(moved, bytes);
        EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from one is empty
        // Move-assigns two bytes over contents of each size in turn, so the old data has to be
        // replaced as a whole, its length included.
        moved = RecordData{0xAA, 0xBB};
        EXPECT_EQ(moved, (Bytes{0xAA, 0xBB}));
        // An assignment that let go of its own data before copying from the other side would lose
        // the bytes here.
        d = d;  // NOLINT: self-assignment keeps it
        EXPECT_EQ(d, bytes);
    }
}

TEST(HexFileParse, ReportsEveryBrokenLineNotOnlyTheFirst) {
    const ParseResult r = parse(":0400000001020304F3\nxyz\n:0400100001020304E2\n");
    ASSERT_EQ(r.errors.size(), 3u) << errorsOf(r);
    EXPECT_EQ(r.errors[0].line, 1u);
    EXPECT_EQ(r.errors[1].line, 2u);
    EXPECT_EQ(r.errors[2].line, 3u);  // no end of file, named at the last line
}

// However many errors, the first ones by line are kept, whatever order they
// were found in (overlaps are found in address order, after the syntax),
// and the rest are counted; each overlapping line is counted once.
TEST(HexFileParse, KeepsTheFirstErrorsByLineAndCountsTheRest) {
    std::string text;
    for (int i = 0; i < 3; ++i) text += "garbage\n";  // lines 1..3
    // Lines 4..5003: 16 bytes each, every one 8 bytes on from the one before.
    for (std::uint32_t a = 0; a < 5000 * 8; a += 8)
        text += recordText(HexRecord{0, kData, static_cast<std::uint16_t>(a), Bytes(16, 0x5A)}) + "\n";
    // This error belongs to the syntax, so it is found before any overlap, yet it comes last by
    // line. It must be counted without taking the place of an earlier overlap.
    text += "more garbage\n" + kEnd;
    const ParseResult r = parse(text);
    ASSERT_EQ(r.errors.size(), kErrorsKept);
    EXPECT_EQ(r.errorCount, 3u + 4999u + 1u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(r.errors[i].reason.find("no start code"), std::string::npos);
    for (std::size_t i = 3; i < kErrorsKept; ++i) {
        EXPECT_EQ(r.errors[i].line, i + 2);  // from line 5, which overlaps line 4
        EXPECT_NE(r.errors[i].reason.find("overlaps the data of line " + std::to_string(r.errors[i].line - 1)),
                  std::string::npos)
            << r.errors[i].reason;
    }
    // A file with errors gives no image at all, not the part that could be read, so a caller
    // cannot flash half a file by mistake.
    EXPECT_TRUE(r.file.image.empty());
}

// --- files that are something else ----------------------------------------------

TEST(FileKind, TheUsualMistakesAreNamed) {
    using namespace std::string_literals;
    // Heads that hold a NUL need the s suffix, since a plain literal would end at the first one.
    // Some literals are split in two on purpose: a hex escape takes in every hex digit that
    // follows it, so "\x7F" joined to "ELF" would swallow the E, and "\0" joined to "0" would be
    // read as one longer octal escape.
    const struct {
        std::string head;
        FileKind kind;
    } cases[] = {
        {":0400000001020304F2\n:00000001FF\n", FileKind::MaybeIntelHex},
        {":0400000001020304F2\n:00000001FF\n"s + std::string(8, '\0') + "\x1A", FileKind::MaybeIntelHex},
        {"\r\n\n:00000001FF\n"s + std::string(8, '\0'), FileKind::MaybeIntelHex},  // blank lines first
        {"garbage\n", FileKind::MaybeIntelHex},  // the reader names its line
        {"\x7F" "ELF\x01\x01\x01\0"s, FileKind::Elf},
        {"\xEF\xBB\xBF:00000001FF\n", FileKind::Utf8ByteOrderMark},
        {"\xFF\xFE:\0" "0\0"s, FileKind::Utf16},
        {"\xFE\xFF\0:\0" "0"s, FileKind::Utf16},
        {":\0" "0\0" "0\0"s, FileKind::Utf16},  // without a byte-order mark
        {"S00F000068656C6C6F202020202000003C\nS9030000FC\n", FileKind::SRecord},
        {"\x00\x20\x00\x20\xC1\x01\x00\x08"s, FileKind::Binary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(sniffFileKind(c.head), c.kind);
        // The two functions have to agree: a file that may be Intel HEX gets no reason and goes on
        // to the reader, and each of the other kinds gets one.
        EXPECT_EQ(notIntelHexReason(c.kind, "app").empty(), c.kind == FileKind::MaybeIntelHex);
    }
    // The file's own name stands in the suggested command, so that it can be used as it is
    // printed.
    EXPECT_NE(notIntelHexReason(FileKind::Elf, "app.elf").find("objcopy -O ihex app.elf"), std::string::npos);
}

// --- CRC-32, HEX output ----------------------------------------------

TEST(ImageCrc, IsTheZlibCrcOfTheBytesInAddressOrder) {
    // 0xCBF43926 is the published check value of this CRC for the nine digits, so this test needs
    // no zlib to compare with.
    const std::string digits = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()), 0xCBF43926u);
    // The same digits cut after the fourth and placed far apart. The CRC must stay the same, so
    // neither the addresses nor the gap may enter into it.
    const std::vector<ImageRun> split{{0x100, Bytes(digits.begin(), digits.begin() + 4)},
                                      {0x9000, Bytes(digits.begin() + 4, digits.end())}};
    EXPECT_EQ(imageCrc32(split), 0xCBF43926u);
}

TEST(IntelHexOutput, ReadsBackAsTheSameImage) {
    // The first run crosses a 64 KiB boundary: 16 of its 40 bytes lie below 0x10000 and 24 from
    // there on. The writer has to change the base in the middle of it, and the reader has to join
    // the halves again to give two runs and not three. The second run needs an upper address half
    // of 0x1D00, far above what a segment base can reach.
    std::vector<ImageRun> image{{0x0000FFF0, Bytes(40, 0x5A)}, {0x1D000000, Bytes(3, 0x01)}};
    const ParseResult r = parse(toIntelHex(image));
    ASSERT_TRUE(r.ok()) << errorsOf(r);
    ASSERT_EQ(r.file.image.size(), 2u);
    EXPECT_EQ(r.file.image[0].address, image[0].address);
    EXPECT_EQ(r.file.image[0].bytes, image[0].bytes);
    EXPECT_EQ(r.file.image[1].address, image[1].address);
    EXPECT_EQ(r.file.image[1].bytes, image[1].bytes);
}

// --- plans, programmed into the simulated bootloader --------------------------------

class PlanTest : public ::testing::Test {
protected:
    // The simulated world outlasts a single test. A device left attached by an earlier one would
    // be found too, and program() expects to find exactly one.
    void SetUp() override { sim::world().reset(); }
    void TearDown() override { sim::world().reset(); }

    // Sends every record over one link; the device must acknowledge each.
    std::shared_ptr<sim::Bootloader> program(const std::vector<HexRecord>& records, std::uint32_t flashBase = 0,
                                             std::uint32_t flashSize = 0x40000) {
        sim::BootloaderConfig config;
        config.flashBase = flashBase;
        config.flashSize = flashSize;
        // Shared, because the world needs the device while the link is open and the caller reads
        // its flash after the link is closed.
        auto boot = std::make_shared<sim::Bootloader>(config);
        sim::world().attachBootloader(boot);
        const LinkContext ctx{&simulatedBackend(), 1000, 1000, 1000, {}};
        DeviceLink link;
        openLink(link, ctx);
        EXPECT_EQ(findDevice(link, ctx), 1);
        for (const HexRecord& r : records) {
            Packet request, reply;
            // These are EXPECTs because ASSERT can be used only in functions that return void. A
            // refused record is therefore reported and the loop goes on with the next.
            EXPECT_TRUE(buildRecordFrame(r, request)) << recordText(r);
            // The message after << is evaluated only when the check fails, so lastCommand() is not
            // looked into after an accepted record. The call to front() further down relies on the
            // same rule, as it would be undefined on an empty list.
            EXPECT_TRUE(exchange(link, ctx, BootCommand::FlashRecord, request, reply).accepted)
                << recordText(r) << ": " << boot->lastCommand()->reason;
        }
        closeLink(link, ctx);
        EXPECT_TRUE(boot->state().violations.empty()) << boot->state().violations.front().detail;
        return boot;
    }

    static void expectImage(const sim::Bootloader& boot, const HexFile& file) {
        // Starts from all 0xFF, the state of erased flash, and lays the file's runs over it. So
        // the check also catches bytes programmed where the file has none. Every run must lie
        // inside the simulated flash, since the copy below does not check its bounds.
        Bytes want(boot.state().flash.size(), 0xFF);
        for (const ImageRun& run : file.image)
            std::copy(run.bytes.begin(), run.bytes.end(), want.begin() + (run.address - boot.state().flashBase));
        const Bytes& got = boot.state().flash;
        // Compared byte by byte so that a failure names the first wrong address, and then stops,
        // where a failed comparison of whole vectors would be hard to read.
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i] != want[i]) {
                ADD_FAILURE() << "first difference at 0x" << std::hex << boot.state().flashBase + i;
                return;
            }
    }

    static void expectWordSplits(const SendPlan& plan) {
        // Every record fits one frame, and a part that another follows ends on a word.
        for (std::size_t i = 0; i < plan.records.size(); ++i) {
            const HexRecord& r = plan.records[i];
            EXPECT_TRUE(recordFits(r)) << recordText(r);
            // Two neighbouring data records that are both made up and come from the same file line
            // are taken as parts of one split. The last part has no such neighbour, so it may end
            // anywhere.
            if (r.type == kData && r.madeUp && i + 1 < plan.records.size() && plan.records[i + 1].type == kData &&
                plan.records[i + 1].line == r.line && plan.records[i + 1].madeUp) {
                // The end is what has to be aligned, not the length: a split that starts at 0x0102
                // needs a first part of 2, 6, 10 or so bytes, and the parts after it then start on
                // a word.
                EXPECT_EQ((r.offset + r.data.size()) % 4, 0u) << recordText(r);
            }
        }
    }
};

HexRecord dataRecord(std::uint16_t offset, Bytes data) { return HexRecord{0, kData, offset, std::move(data)}; }

// Adds the end-of-file record itself, so the list handed in must not hold one. A record's line is
// its place in the list, counted from 1.
std::string fileOf(const std::vector<HexRecord>& records) {
    std::string text;
    for (const auto& r : records) text += recordText(r) + "\n";
    return text + ":00000001FF\n";
}

TEST_F(PlanTest, RecordsThatFitAreSentAsInTheFile) {
    const ParseResult r = parse(":020000021000EC\n:10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n");
    ASSERT_TRUE(r.ok()) << errorsOf(r);
    const SendPlan plan = planFileRecords(r.file);
    // The base, the data and the end of file. The file sets a base before its data, so the plan
    // has no need to put one of its own in front.
    ASSERT_EQ(plan.records.size(), 3u);
    EXPECT_TRUE(plan.splits.empty());
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(recordText(plan.records[i]), recordText(r.file.record(i)));
    expectImage(*program(plan.records), r.file);
}

TEST_F(PlanTest, TooLongRecordIsSplitOnWordsAndLandsRight) {
    // 40 bytes that all need escaping, from an address that is not word aligned.
    const std::string text = fileOf({dataRecord(0x0102, Bytes(40, 0x10)), dataRecord(0x0200, Bytes(4, 0x01))});
    const ParseResult r = parse(text);
    ASSERT_TRUE(r.ok()) << errorsOf(r);
    // Guards the test itself: if escaping left these forty bytes short enough for one frame, there
    // would be no split to check.
    EXPECT_FALSE(recordFits(r.file.record(0)));
    const SendPlan plan = planFileRecords(r.file);
    ASSERT_EQ(plan.splits.size(), 1u);
    EXPECT_EQ(plan.splits[0].line, 1u);
    EXPECT_TRUE(plan.splits[0].tooLong);
    EXPECT_FALSE(plan.splits[0].crossesWindow);
    EXPECT_GE(plan.splits[0].parts, 2u);
    // The file sets no base, so the plan opens with an address record that it makes itself. That
    // is why the first part of the split is records[1] below and not records[0].
    EXPECT_EQ(plan.addressRecordsAdded, 1u) << "the base, before the first data";
    EXPECT_EQ(plan.records[1].offset, 0x0102);
    expectWordSplits(plan);
    expectImage(*program(plan.records), r.file);
}

TEST_F(PlanTest, PackedPlanHoldsTheSameImageInFewerFullerRecords) {
    // A linker's 16-byte records, across a 64 KiB boundary, with a gap, then a start address.
    std::vector<HexRecord> records{HexRecord{0, kExtendedLinear, 0, {0x00, 0x00}}};
    std::mt19937 rng(7);
    // 0x2000 bytes in steps of 16 make 512 records, 256 on either side of 0x10000. The new base is
    // put in just before the first record that needs it.
    for (std::uint32_t a = 0xF000; a < 0x11000; a += 16) {
        if (a == 0x10000) records.push_back(HexRecord{0, kExtendedLinear, 0, {0x00, 0x01}});
        Bytes data(16);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        records.push_back(dataRecord(static_cast<std::uint16_t>(a & 0xFFFF), data));
    }
    // Still under base 1, so it lands at 0x18002: after a gap, off a word boundary and with an odd
    // length, three things that the packing has to keep right.
    records.push_back(dataRecord(0x8002, Bytes(7, 0x04)));
    records.push_back(HexRecord{0, kStartLinear, 0, {0x00, 0x00, 0xF0, 0x00}});
    const ParseResult r = parse(fileOf(records));
    ASSERT_TRUE(r.ok()) << errorsOf(r);

    const SendPlan asFile = planFileRecords(r.file);
    const SendPlan packed = planPackedRecords(r.file);
    // The file holds 517 records: 512 of 16 bytes, the 7-byte one, two bases, the start address
    // and the end of file. If they go out as they stand, the packed plan may have at most 172.
    EXPECT_LT(packed.records.size() * 3, asFile.records.size()) << "about 50 data bytes a frame instead of 16";
    expectWordSplits(packed);
    // Packing gathers the data anew, but the start address and the end of file still have to come
    // after all of it, in this order.
    EXPECT_EQ(packed.records.back().type, kEndOfFile);
    EXPECT_EQ(packed.records[packed.records.size() - 2].type, kStartLinear);
    // No packed data record crosses a window, and the largest are full.
    std::size_t largest = 0;
    for (const auto& rec : packed.records)
        if (rec.type == kData) {
            // A sum of 0x10000 is allowed: such a record ends exactly on the last byte of its
            // window, 0xFFFF.
            EXPECT_LE(rec.offset + rec.data.size(), 0x10000u);
            largest = std::max(largest, rec.data.size());
        }
    EXPECT_GE(largest, 48u);
    expectImage(*program(packed.records), r.file);
}

// Random images whose bytes need escaping often: whatever the data, both plans
// fit every frame and program exactly the image.
TEST_F(PlanTest, RandomImagesProgramExactlyUnderBothPlans) {
    // The seed is fixed and the standard defines what mt19937 yields for it, so a failing round
    // comes back on the next run.
    std::mt19937 rng(20261230);
    const std::uint8_t escaped[] = {0x01, 0x04, 0x10};
    for (int round = 0; round < 12; ++round) {
        std::vector<HexRecord> records;
        std::uint32_t window = 0;
        // Starts between 0xFF00 and 0xFF3F, close enough below 0x10000 for the records to reach
        // the next window.
        std::uint32_t a = 0xFF00 + (rng() % 64);
        for (int i = 0; i < 24; ++i) {
            // No record runs past the end of its window: the reader refuses that.
            const std::size_t n = std::min<std::size_t>(1 + rng() % 60, 0x10000 - (a & 0xFFFF));
            Bytes data(n);
            // About one byte in three is drawn from the list above, so frames fill up at very
            // different data lengths and the places to split move about.
            for (auto& b : data) b = (rng() % 3 == 0) ? escaped[rng() % 3] : static_cast<std::uint8_t>(rng());
            // `window` starts at 0 and the first data lies in window 0, so no address record comes
            // before it. The plans thus also have to supply the base that such a file leaves out.
            if ((a >> 16) != window) {
                window = a >> 16;
                records.push_back(HexRecord{0, kExtendedLinear, 0, {0, static_cast<std::uint8_t>(window)}});
            }
            records.push_back(dataRecord(static_cast<std::uint16_t>(a & 0xFFFF), data));
            // One time in four the next record may start up to 8 bytes further on. The image then
            // has both touching and separate runs, at any alignment.
            a += static_cast<std::uint32_t>(n + (rng() % 4 == 0 ? rng() % 9 : 0));
        }
        const ParseResult r = parse(fileOf(records));
        ASSERT_TRUE(r.ok()) << errorsOf(r);
        for (const SendPlan& plan : {planFileRecords(r.file), planPackedRecords(r.file)}) {
            expectWordSplits(plan);
            // program() attaches a new device each time. Without the reset the second plan would
            // find two, and the flash of the first would not be blank.
            sim::world().reset();
            expectImage(*program(plan.records), r.file);
        }
    }
}

// After an erase: images with stretches of 0xFF, short and long, inside and
// across 64 KiB windows. Whatever is left out, the erased flash plus the
// records kept must be exactly the image; the kept records are the plan's
// own, in order; no kept data record is all 0xFF; every kept address record
// has data before the next one.
TEST_F(PlanTest, SkippingBlankRecordsLeavesTheSameImageOnAnErasedFlash) {
    std::mt19937 rng(16);
    const MemoryMap map{0, 0x40000};
    for (int round = 0; round < 8; ++round) {
        // Three full windows, blank to begin with. Whatever the loop below does not write stays
        // 0xFF.
        Bytes memory(0x30000, 0xFF);
        std::uint32_t a = rng() % 64;
        while (a < memory.size() - 4096) {
            // Mostly up to 200 bytes, one time in four up to 3000, so that blank stretches both
            // shorter and much longer than a record turn up.
            const std::size_t n = 1 + rng() % (rng() % 4 == 0 ? 3000 : 200);
            const bool blank = rng() % 2 == 0;
            for (std::size_t i = 0; i < n && a + i < memory.size(); ++i)
                memory[a + i] = blank ? 0xFF : static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xFF : rng());
            a += static_cast<std::uint32_t>(n);
            if (rng() % 8 == 0) a += 0x10000;  // a whole window left out
        }
        // The whole memory is written out as one run, blanks included. The 0xFF bytes are
        // therefore real data records in the file, which is what gives the skipping something to
        // leave out.
        const ParseResult r = parse(toIntelHex({ImageRun{0, memory}}));
        ASSERT_TRUE(r.ok()) << errorsOf(r);
        for (const bool packed : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (packed ? "packed, round " : "file records, round ") << round);
            const SendPlan full = packed ? planPackedRecords(r.file) : planFileRecords(r.file);
            // skipBlankRecords changes the plan it is given, so the full one is kept aside to
            // compare with.
            SendPlan plan = full;
            const BlankSkip skipped = skipBlankRecords(plan, map);
            EXPECT_GT(skipped.dataRecords, 0u);
            // Each record is either kept or counted once as left out, under data or under address
            // records.
            EXPECT_EQ(plan.records.size() + skipped.dataRecords + skipped.addressRecords, full.records.size());
            // Walks the full plan once, beside the kept records. Stepping past a match means that
            // one record cannot serve for two, and not going back is what proves the order.
            std::size_t at = 0;
            for (const HexRecord& kept : plan.records) {
                while (at < full.records.size() && recordText(full.records[at]) != recordText(kept)) ++at;
                ASSERT_LT(at, full.records.size()) << "not the plan's own, in order: " << recordText(kept);
                ++at;
            }
            std::uint64_t sentBytes = 0;
            for (std::size_t i = 0; i < plan.records.size(); ++i) {
                const HexRecord& rec = plan.records[i];
                if (rec.type == kData) {
                    sentBytes += rec.data.size();
                    EXPECT_TRUE(std::any_of(rec.data.begin(), rec.data.end(), [](std::uint8_t b) { return b != 0xFF; }))
                        << recordText(rec);
                }
                if (rec.type == kExtendedLinear) {
                    // Looks ahead for whichever comes first, data or another base. Records of
                    // other kinds are passed over; reaching another base or the end of the plan
                    // means that this one was kept for nothing.
                    std::size_t j = i + 1;
                    while (j < plan.records.size() && plan.records[j].type != kData &&
                           plan.records[j].type != kExtendedLinear)
                        ++j;
                    EXPECT_TRUE(j < plan.records.size() && plan.records[j].type == kData)
                        << "a base that no data uses: " << recordText(rec);
                }
            }
            // Bytes sent and bytes skipped add up to the file's data, so no record was dropped
            // without being reported.
            EXPECT_EQ(sentBytes + skipped.bytes, r.file.dataBytes);
            sim::world().reset();
            // The new device's flash starts as 0xFF, as after an erase, so the places of the
            // skipped records already hold what the file wants there.
            expectImage(*program(plan.records), r.file);
        }
    }
}

TEST_F(PlanTest, BlankRecordsOutsideTheMapAreStillSent) {
    // The erase covers only the map: 0xFF beyond it is data like any other.
    const ParseResult r = parse(fileOf({dataRecord(0x0000, Bytes(16, 0xFF)), dataRecord(0x0010, Bytes(16, 0xFF)),
                                        dataRecord(0x0020, Bytes{0xFF, 0xFF, 0xFF, 0xFE})}));
    ASSERT_TRUE(r.ok()) << errorsOf(r);
    SendPlan plan = planFileRecords(r.file);
    // The map ends at 0x17. The first record, 0x00 to 0x0F, lies inside and is skipped; the
    // second, 0x10 to 0x1F, is blank too but runs past the end, so it is kept whole.
    const BlankSkip skipped = skipBlankRecords(plan, MemoryMap{0x0000, 0x18});  // ends inside the second record
    EXPECT_EQ(skipped.dataRecords, 1u);
    EXPECT_EQ(skipped.bytes, 16u);
    // The base that the plan put in front is still needed by the records kept after it, so it must
    // not be dropped along with the blank one.
    EXPECT_EQ(skipped.addressRecords, 0u);
    std::vector<std::string> texts;
    for (const auto& rec : plan.records) texts.push_back(recordText(rec));
    EXPECT_EQ(texts, (std::vector<std::string>{":020000040000FA", ":10001000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF0",
                                               ":04002000FFFFFFFEE1", ":00000001FF"}));
}

// An earlier run erased, sent an extended address record and was then
// interrupted: the device keeps that base. A flash without an erase, of a
// file whose data comes before any address record, must still program the
// data where the file puts it, under either plan.
TEST(PlanAfterAnEarlierRun, DataLandsWhereTheFileSaysWhateverBaseTheDeviceKept) {
    // Linear 0x0001 is base 0x10000. The data file below sets no base at all, so under the one
    // left behind its offset 0x0100 would mean 0x10100.
    const ParseResult leftover = parse(":020000040001F9\n:00000001FF\n");
    const ParseResult r = parse(":04010000DEADBEEFC3\n:00000001FF\n");
    ASSERT_TRUE(r.ok() && leftover.ok());
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "--pack" : "as in the file");
        Scenario options;
        options.map = MemoryMap{0, 0x20000};  // both 0x100 and 0x10100 are flash
        SimulatedSystem system(options);
        // Each call gives a new session on the same simulated system, as two runs of a program
        // would have with one device. What the device kept from the first is still there for the
        // second.
        const auto run = [&] { return Session(system.ops(), SessionLimits{}, system.clock(), nullptr, nullptr); };
        {
            // The inner scope ends the first session before the second one opens the device.
            Session earlier = run();
            ASSERT_EQ(earlier.open(0, false).status, OpenStatus::Opened);
            // Sends just the address record and no end of file, so the device is left in the
            // middle of a file with base 0x10000 in force.
            ASSERT_TRUE(earlier.flash({leftover.file.record(0)}, FlashOptions{true, false}).ok());
        }
        Session later = run();
        ASSERT_EQ(later.open(0, false).status, OpenStatus::Opened);
        const SendPlan plan = packed ? planPackedRecords(r.file) : planFileRecords(r.file);
        ASSERT_TRUE(later.flash(plan.records, FlashOptions{false, false}).ok());
        // Holds only if the plan sets base 0 itself before the data. The next check reads 0x10100,
        // where the bytes would have gone under the old base, and wants it still blank.
        EXPECT_EQ(system.device()->read(0x100, 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
        EXPECT_EQ(system.device()->read(0x10100, 4), Bytes(4, 0xFF));
    }
}

}  // namespace
}  // namespace vellix::flash
