// The session machine driven directly: scripts of what it must ask for and
// what it is told, a cancel at every point of whole flashes, and random
// event sequences checked against an oracle of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "flash/late_replies.h"
#include "flash/session_machine.h"

namespace vellix::flash {
namespace {

using Bytes = std::array<std::uint8_t, kPacketBytes>;

// These bytes are written out here rather than taken from the library's codec, so a wrong command
// byte there shows up as a mismatch instead of agreeing with itself.
constexpr std::uint8_t kErase = 0x02, kRecord = 0x03, kVersion = 0x01, kNak = 0x15;
// Milliseconds. They are passed as the second and third members of MachineOptions, which is why
// scripts name wait0/60000 for an erase and wait1/10000 for a record; the version waits under the
// same limit as a record.
constexpr std::uint32_t kRead = 10'000, kEraseLimit = 60'000;

// --- replies, from the frame rules rather than the library's codec --------

std::uint16_t crcBitwise(const std::vector<std::uint8_t>& data) {
    // Bit by bit, high bit first, from a start value of 0. For the single byte 0x02 the first six
    // bits leave 0, the set bit gives 0x1021 and the last, clear bit shifts that to 0x2042.
    std::uint16_t crc = 0;
    for (std::uint8_t b : data)
        for (int bit = 7; bit >= 0; --bit) {
            // Taken before the shift, because the shift drops bit 15 from the 16-bit value and the
            // feedback decision would be lost with it.
            const bool top = ((crc >> 15) ^ (b >> bit)) & 1;
            crc = static_cast<std::uint16_t>(crc << 1);
            if (top) crc ^= 0x1021;
        }
    return crc;
}

// The payload is taken by value because the CRC is appended to it. That CRC covers the plain
// bytes, before any escape is added. ack(kErase) comes out as 01 02 42 20 04, followed by zeros up
// to the packet size.
Bytes frame(std::vector<std::uint8_t> payload) {
    const std::uint16_t crc = crcBitwise(payload);
    // Low byte first, and put into the payload itself, so that a CRC byte equal to 01, 04 or 10 is
    // escaped by the loop below like the others.
    payload.push_back(static_cast<std::uint8_t>(crc));
    payload.push_back(static_cast<std::uint8_t>(crc >> 8));
    Bytes out{};
    std::size_t at = 0;
    out[at++] = 0x01;
    for (std::uint8_t b : payload) {
        // A framing value inside the payload gets a 0x10 before it; without that, a payload 0x04
        // would read as the end of the frame.
        if (b == 0x01 || b == 0x04 || b == 0x10) out[at++] = 0x10;
        out[at++] = b;
    }
    out[at] = 0x04;
    return out;
}

Bytes ack(std::uint8_t command) { return frame({command}); }
Bytes nak(std::uint8_t command) { return frame({kNak, command}); }  // as the simulated bootloader refuses
// Three payload bytes and two of CRC make five data bytes, just enough for versionDecodes. A NAK
// carries two payload bytes and so has four, which is how nakV serves as a version reply that does
// not decode.
Bytes versionReply() { return frame({kVersion, 1, 2}); }

// How a reply must be judged: SOH and the command, each maybe after one DLE.
bool opensWith(const Bytes& d, std::uint8_t command) {
    // The CRC and the closing byte are not looked at: a reply with the right opening counts as an
    // acknowledgement whatever follows. A NAK fails because 0x15 stands where the command is
    // expected. The index moves on only past an escape byte, so both spellings of an opening byte
    // are judged alike.
    std::size_t at = d[0] == 0x10 ? 1 : 0;
    if (d[at++] != 0x01) return false;
    if (d[at] == 0x10) ++at;
    return d[at] == command;
}

// A version reply decodes when it holds at least 5 data bytes.
bool versionDecodes(const Bytes& d) {
    // Counting starts after the first byte, whatever that byte is. The two CRC bytes are counted
    // along with the payload.
    std::size_t n = 0;
    for (std::size_t i = 1; i < kPacketBytes; ++i) {
        if (d[i] == 0x04) break;
        // The increment inside the condition steps onto the escaped byte, so a pair counts once
        // and an escaped 0x04 does not end the count. An escape in the packet's last place has
        // nothing after it and ends the count.
        if (d[i] == 0x10 && ++i == kPacketBytes) break;
        ++n;
    }
    return n >= 5;
}

// --- plans ------------------------------------------------------------------

// One letter per step: E erase, R record, A a record that sets the device's
// base (extended linear address), X a record whose frame does not fit,
// V version, J jump. Records are numbered from 0 and carry 16 bytes.
std::vector<PlanStep> planOf(const std::string& letters) {
    // Each known letter gives exactly one step, so a letter's position is its step index; the
    // random test relies on that when it looks up letters[a.step]. Step and record indexes differ:
    // in "ERRV" record 0 is step 1. A letter not listed adds nothing.
    std::vector<PlanStep> plan;
    std::size_t record = 0;
    for (char c : letters) {
        switch (c) {
            case 'E': plan.push_back(commandStep(StepKind::Erase)); break;
            case 'V': plan.push_back(commandStep(StepKind::Version)); break;
            case 'J': plan.push_back(commandStep(StepKind::Jump)); break;
            case 'R':
            case 'A':
            case 'X': {
                PlanStep s;
                s.kind = StepKind::Record;
                // A and X take a number too, so in "RRXRV" the record that cannot be sent is
                // record 2.
                s.index = record++;
                // A nominal size, the same for R, A and X whatever bytes the frame really holds.
                // It lets the tests expect a report's dataBytes to be 16 times its acknowledged
                // records.
                s.dataBytes = 16;
                beginFrame(s.request, kRecord);
                if (c == 'A') {
                    // Count 2, offset 0000, type 04, data 0001, then the checksum: the bytes
                    // before it add up to 7, and F9 brings the sum to 0x100.
                    for (std::uint8_t b : {0x02, 0x00, 0x00, 0x04, 0x00, 0x01, 0xF9}) appendByte(s.request, b);
                } else {
                    // count 0, offset 0102, type 03 (a start address) and more: no base set
                    const int bytes = c == 'R' ? 21 : 70;
                    // The bytes are simply 0, 1, 2 and so on, which puts 03 in the type's place.
                    // 21 bytes is the length of a record with 16 data bytes: one of count, two of
                    // offset, one of type, 16 of data and one of checksum.
                    for (int i = 0; i < bytes; ++i) appendByte(s.request, static_cast<std::uint8_t>(i));
                }
                // The CRC goes in after the last record byte and before the frame is closed, as it
                // has to cover the whole record and lie inside the frame.
                appendCrc(s.request);
                endFrame(s.request);
                plan.push_back(s);
                break;
            }
            default: break;
        }
    }
    return plan;
}

// Used where a reply has to echo the request: runGood and the random test build their
// acknowledgements from it. The return after the switch is reached only by a value outside the
// enumeration.
std::uint8_t commandOf(StepKind k) {
    switch (k) {
        case StepKind::Erase: return kErase;
        case StepKind::Record: return kRecord;
        case StepKind::Version: return kVersion;
        case StepKind::Jump: return 0x05;
    }
    return 0;
}

// --- scripts ----------------------------------------------------------------

// A script is a line of words, each either what the machine must ask for
// next or what it is told:
//   sendN  onlyN (sent, no reply)  waitN  waitN/LIMIT  done      asked for, step N
//   ok  wfailCODE  whang (the write timed out)                   a write's outcome
//   ackE ackR ver nakE nakR nakV  timeout  rfailCODE             a Wait's outcome
//   cancel
// Text keeps the tables small to compile.
struct Item {
    // The first four kinds are demands, which play() checks against next(); the other six are
    // events, which deliver() hands to the machine.
    enum Kind { Send, SendNoReply, Wait, Done, Written, WriteFailed, Reply, TimedOut, ReadFailed, Cancel } kind;
    // Set only for Send, SendNoReply and Wait; the other kinds leave it 0, and play() does not
    // compare it for Done.
    std::size_t step = 0;
    std::uint32_t value = 0;  // Wait: the time limit (0: any); failures: the code
    // Set by the word "whang" alone. It separates a write that timed out from one that failed with
    // a code, as both are WriteFailed.
    bool timedOut = false;
    Bytes bytes{};
};

// A word that is none of the five tested gives the refused version. parseScript passes only ackE,
// ackR, ver and words beginning with nak, so a mistyped nak word would also land there.
Bytes replyNamed(const std::string& w) {
    if (w == "ackE") return ack(kErase);
    if (w == "ackR") return ack(kRecord);
    if (w == "ver") return versionReply();
    if (w == "nakE") return nak(kErase);
    if (w == "nakR") return nak(kRecord);
    return nak(kVersion);
}

// Turns the line into items without touching a machine. Words are matched mostly by their opening
// letters, with the number read from what follows.
std::vector<Item> parseScript(const std::string& text) {
    std::vector<Item> items;
    std::size_t at = 0;
    // `from` is the length of the word's fixed part, for instance 4 for "send12". std::stoul
    // throws if no digit stands there, so a step number left out does not pass for step 0.
    const auto number = [](const std::string& w, std::size_t from) {
        return static_cast<std::uint32_t>(std::stoul(w.substr(from)));
    };
    while (at < text.size()) {
        // The last word has no space after it: find returns npos, and the minimum turns that into
        // the end of the text. `at` then lies one past the end and the loop stops.
        const std::size_t end = std::min(text.find(' ', at), text.size());
        const std::string w = text.substr(at, end - at);
        at = end + 1;
        // Two spaces in a row give an empty word, which is skipped. Long scripts are joined from
        // two literals, so the space at the seam has to be in one of them or two words would
        // merge.
        if (w.empty()) continue;
        Item it{Item::Done};
        if (w.rfind("send", 0) == 0) {
            it = {Item::Send, number(w, 4)};
        } else if (w.rfind("only", 0) == 0) {
            it = {Item::SendNoReply, number(w, 4)};
        } else if (w.rfind("wait", 0) == 0) {
            const std::size_t slash = w.find('/');
            // "wait0/60000" gives step 0 and limit 60000. In "wait2" there is no slash; the huge
            // count that results makes substr take the rest of the word, and the limit stays 0,
            // which play() reads as not to be checked.
            it = {Item::Wait, std::stoul(w.substr(4, slash - 4)), slash == std::string::npos ? 0 : number(w, slash + 1)};
        } else if (w == "done") {
            it = {Item::Done};
        } else if (w == "ok") {
            it = {Item::Written};
        } else if (w.rfind("wfail", 0) == 0) {
            it = {Item::WriteFailed, 0, number(w, 5)};
        } else if (w == "whang") {
            // The same code as for "timeout" below. ReadFailureAndTimeOutCarryTheirEvent expects
            // 1460 back from the report, so a change to the timeout word's code has to be made
            // there as well.
            it = {Item::WriteFailed, 0, 1460, true};
        } else if (w == "timeout") {
            it = {Item::TimedOut, 0, 1460};
        } else if (w.rfind("rfail", 0) == 0) {
            it = {Item::ReadFailed, 0, number(w, 5)};
        } else if (w == "cancel") {
            it = {Item::Cancel};
        } else if (w == "ackE" || w == "ackR" || w == "ver" || w.rfind("nak", 0) == 0) {
            it = {Item::Reply, 0, 0, false, replyNamed(w)};
        } else {
            // Fails the test but goes on: the item pushed is still the Done it was set up with, so
            // play() will probably report a mismatch at that place too.
            ADD_FAILURE() << "script word " << w;
        }
        items.push_back(it);
    }
    return items;
}

// Stands for "no record". It cannot be 0, as record 0 is a real index.
constexpr long kNone = -1;

long indexOr(const std::optional<std::size_t>& v) { return v ? static_cast<long>(*v) : kNone; }

// The defaults describe a flash that ended good with nothing to do, which is just what the empty
// plan expects; a case names only what differs. stoppedAt and the uncertain range count steps, the
// two record fields count records. The range is half open: 2 to 3 means step 2 alone, and equal
// ends mean nothing is in doubt.
struct Expected {
    StopReason reason = StopReason::Done;
    std::size_t stoppedAt = 0;
    std::size_t acknowledged = 0;
    long lastAcknowledged = kNone;  // record indexes
    long failedRecord = kNone;
    std::size_t uncertainBegin = 0, uncertainEnd = 0;
    bool erased = false, versionRead = false, versionDecoded = false, ran = false;
};

struct Case {
    const char* name;
    const char* plan;
    std::uint32_t window;
    const char* script;
    Expected want;
    // Last, so that a case can leave it out and run with the library's own value; two of the
    // window cases set it, to 3 and 4, to reach a drain within a short plan.
    std::uint32_t drainEvery = kDrainEvery;
};

// Lets GoogleTest print a failing parameter by its name instead of dumping the bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// Names instead of numbers, so that a failed comparison in play() reads as "Wait" against "Send".
const char* actionName(ActionKind k) {
    switch (k) {
        case ActionKind::Send: return "Send";
        case ActionKind::SendNoReply: return "SendNoReply";
        case ActionKind::Wait: return "Wait";
        case ActionKind::Pending: return "Pending";
        case ActionKind::Done: return "Done";
    }
    return "?";
}

// Events only. The kinds that name an action fall to the default and do nothing, as play() deals
// with them before it gets here.
void deliver(SessionMachine& m, const Item& it) {
    std::uint8_t raw[kPacketBytes];
    switch (it.kind) {
        case Item::Written: m.written(); break;
        case Item::WriteFailed: m.writeFailed(it.value, it.timedOut); break;
        case Item::Reply:
            // A std::array does not convert to a built-in array, hence the copy into a plain
            // buffer before the call.
            std::copy(it.bytes.begin(), it.bytes.end(), raw);
            m.replyArrived(raw);
            break;
        case Item::TimedOut: m.replyTimedOut(it.value); break;
        case Item::ReadFailed: m.readFailed(it.value); break;
        case Item::Cancel: m.cancel(); break;
        default: break;
    }
}

// Runs the script; every word that names an action is checked against next().
void play(SessionMachine& m, const std::string& text) {
    // An item is either compared with the machine's next demand or delivered to it. After a Send
    // is matched, the machine waits for the write's outcome, so a script has "ok", "wfail" or
    // "whang" next, unless it means to be out of step.
    const std::vector<Item> script = parseScript(text);
    for (std::size_t i = 0; i < script.size(); ++i) {
        const Item& it = script[i];
        // Pending is borrowed here to mean "not a demand". No script word asks for a real Pending,
        // so the two cannot be confused.
        const ActionKind want = it.kind == Item::Send          ? ActionKind::Send
                                : it.kind == Item::SendNoReply ? ActionKind::SendNoReply
                                : it.kind == Item::Wait        ? ActionKind::Wait
                                : it.kind == Item::Done        ? ActionKind::Done
                                                               : ActionKind::Pending;
        if (want == ActionKind::Pending) {
            deliver(m, it);
            continue;
        }
        // next() and not peek(): the demand has to be handed over before its outcome may be
        // delivered, or the outcome would be out of step.
        const Action a = m.next();
        // A fatal assertion leaves only this function, not the test that called it. Callers
        // therefore go on to their own check that the machine finished.
        ASSERT_EQ(actionName(a.kind), std::string(actionName(want))) << "script item " << i;
        // Done carries no step to compare. The script may go on after it: "done ackR ok done"
        // delivers a late reply and a write outcome to a finished machine and expects it to stay
        // finished.
        if (want == ActionKind::Done) continue;
        EXPECT_EQ(a.step, it.step) << "script item " << i;
        if (want == ActionKind::Wait && it.value != 0) {
            EXPECT_EQ(a.timeoutMs, it.value) << "script item " << i;
        }
        if (want == ActionKind::Send || want == ActionKind::SendNoReply) {
            ASSERT_NE(a.request, nullptr);
            // Compares addresses, not contents: the machine must hand out the plan's own frame and
            // not a copy of it.
            EXPECT_EQ(a.request, &m.plan()[a.step].request) << "script item " << i;
        }
    }
    // Scripts already end in "done", so this normally asks a finished machine once more and
    // expects the same answer. For a script cut short it catches a machine that still wants
    // something.
    EXPECT_EQ(m.next().kind, ActionKind::Done) << "the script ends before the machine does";
}

class MachineScript : public ::testing::TestWithParam<Case> {};

TEST_P(MachineScript, AsksAndReports) {
    const Case& c = GetParam();
    const auto plan = planOf(c.plan);
    // The plan is a named local so that it lives as long as the machine, whose actions point at
    // the frames inside a plan.
    SessionMachine m(plan, MachineOptions{c.window, kRead, kEraseLimit, c.drainEvery});
    play(m, c.script);
    ASSERT_TRUE(m.finished());
    const FlashReport& r = m.report();
    const Expected& w = c.want;
    EXPECT_EQ(static_cast<int>(r.reason), static_cast<int>(w.reason));
    EXPECT_EQ(r.ok(), w.reason == StopReason::Done);
    EXPECT_EQ(r.stoppedAt, w.stoppedAt);
    EXPECT_EQ(r.acknowledged, w.acknowledged);
    EXPECT_EQ(r.dataBytes, 16u * w.acknowledged);
    EXPECT_EQ(indexOr(r.lastAcknowledged), w.lastAcknowledged);
    EXPECT_EQ(indexOr(r.failedRecord), w.failedRecord);
    // Lengths first, and the start only if the expected range holds something: where an empty
    // range lies is not compared, so good cases need not state it.
    EXPECT_EQ(r.uncertainEnd - r.uncertainBegin, w.uncertainEnd - w.uncertainBegin);
    if (w.uncertainEnd > w.uncertainBegin) {
        EXPECT_EQ(r.uncertainBegin, w.uncertainBegin);
    }
    EXPECT_EQ(r.erased, w.erased);
    EXPECT_EQ(r.versionRead, w.versionRead);
    EXPECT_EQ(r.version.has_value(), w.versionDecoded);
    if (r.version) {
        // The two numbers that versionReply() carries, and 0 for the third, which that reply does
        // not hold.
        EXPECT_EQ((std::array<int, 3>{r.version->versionHigh, r.version->versionLow, r.version->versionExtra}),
                  (std::array<int, 3>{1, 2, 0}));
    }
    EXPECT_EQ(r.ran, w.ran);
    EXPECT_EQ(m.progress().recordsAcknowledged, w.acknowledged);
    if (!plan.empty()) {
        // stoppedAt can be one past the last step: cancelled during the last reply, "RV" stops at
        // 2 while its last exchange is step 1. The test for an empty plan keeps size() - 1 from
        // wrapping round.
        EXPECT_EQ(r.last.step, std::min(r.stoppedAt, plan.size() - 1));
    }
}


// One request at a time, so each accepted reply confirms its step at once and at most one step is
// in doubt. In "ERRV" with record 1 refused, stoppedAt is 2, record 0 is acknowledged and the
// uncertain range is 2 to 3. A step never handed over, such as the record too long for a frame,
// leaves the range empty. A good flash stops at its last step, a cancelled one at the first step
// not sent.
INSTANTIATE_TEST_SUITE_P(
    Window1, MachineScript,
    ::testing::Values(
        Case{"whole flash with the jump", "ERRVJ", 1,
             "send0 ok wait0/60000 ackE send1 ok wait1/10000 ackR send2 ok wait2 ackR send3 ok wait3/10000 ver only4 ok done",
             {.stoppedAt = 4, .acknowledged = 2, .lastAcknowledged = 1, .erased = true, .versionRead = true,
              .versionDecoded = true, .ran = true}},
        Case{"without erase or jump", "RV", 1,
             "send0 ok wait0 ackR send1 ok wait1 ver done",
             {.stoppedAt = 1, .acknowledged = 1, .lastAcknowledged = 0, .versionRead = true, .versionDecoded = true}},
        Case{"a version reply that does not decode is no failure", "ERV", 1,
             "send0 ok wait0 ackE send1 ok wait1 ackR send2 ok wait2 nakV done",
             {.stoppedAt = 2, .acknowledged = 1, .lastAcknowledged = 0, .erased = true, .versionRead = true}},
        Case{"a late reply after a time-out is not taken for the next record", "ERRV", 1,
             "send0 ok wait0 ackE send1 ok wait1 timeout done ackR ok done",
             {.reason = StopReason::TransferFailed, .stoppedAt = 1, .failedRecord = 0, .uncertainBegin = 1,
              .uncertainEnd = 2, .erased = true}},
        Case{"the erase's echo where a record's is due", "ERRV", 1,
             "send0 ok wait0 ackE send1 ok wait1 ackE done",
             {.reason = StopReason::Refused, .stoppedAt = 1, .failedRecord = 0, .uncertainBegin = 1,
              .uncertainEnd = 2, .erased = true}},
        Case{"a record refused with a NAK", "ERRV", 1,
             "send0 ok wait0 ackE send1 ok wait1 ackR send2 ok wait2 nakR done",
             {.reason = StopReason::Refused, .stoppedAt = 2, .acknowledged = 1, .lastAcknowledged = 0,
              .failedRecord = 1, .uncertainBegin = 2, .uncertainEnd = 3, .erased = true}},
        Case{"a failed write followed by a reply: read once, never an acknowledgement", "ERV", 1,
             "send0 ok wait0 ackE send1 wfail31 wait1/10000 ackR done",
             {.reason = StopReason::TransferFailed, .stoppedAt = 1, .failedRecord = 0, .uncertainBegin = 1,
              .uncertainEnd = 2, .erased = true}},
        Case{"a write that timed out, and no reply", "ERV", 1,
             "send0 ok wait0 ackE send1 whang wait1 timeout done",
             {.reason = StopReason::TransferFailed, .stoppedAt = 1, .failedRecord = 0, .uncertainBegin = 1,
              .uncertainEnd = 2, .erased = true}},
        Case{"a failed write of the erase, its reply awaited as long as an erase", "ERV", 1,
             "send0 wfail31 wait0/60000 timeout done",
             {.reason = StopReason::TransferFailed, .stoppedAt = 0, .uncertainBegin = 0, .uncertainEnd = 1}},
        Case{"a read that fails", "ERV", 1,
             "send0 ok wait0 ackE send1 ok wait1 rfail1167 done",
             {.reason = StopReason::TransferFailed, .stoppedAt = 1, .failedRecord = 0, .uncertainBegin = 1,
              .uncertainEnd = 2, .erased = true}},
        Case{"the erase refused", "ERV", 1, "send0 ok wait0 nakE done",
             {.reason = StopReason::Refused, .stoppedAt = 0, .uncertainBegin = 0, .uncertainEnd = 1}},
        Case{"the version times out", "RV", 1,
             "send0 ok wait0 ackR send1 ok wait1 timeout done",
             {.reason = StopReason::TransferFailed, .stoppedAt = 1, .acknowledged = 1, .lastAcknowledged = 0,
              .uncertainBegin = 1, .uncertainEnd = 2}},
        Case{"the jump's write fails: nothing is read after it", "RVJ", 1,
             "send0 ok wait0 ackR send1 ok wait1 ver only2 wfail1167 done",
             {.reason = StopReason::TransferFailed, .stoppedAt = 2, .acknowledged = 1, .lastAcknowledged = 0,
              .uncertainBegin = 2, .uncertainEnd = 3, .versionRead = true, .versionDecoded = true}},
        Case{"a record too long for a frame is refused unsent", "ERXV", 1,
             "send0 ok wait0 ackE send1 ok wait1 ackR done",
             {.reason = StopReason::Refused, .stoppedAt = 2, .acknowledged = 1, .lastAcknowledged = 0,
              .failedRecord = 1, .uncertainBegin = 2, .uncertainEnd = 2, .erased = true}},
        Case{"a reply while a request is due is out of step", "ERV", 1,
             "send0 ok wait0 ackE ackR done",
             {.reason = StopReason::OutOfStep, .stoppedAt = 1, .failedRecord = 0, .uncertainBegin = 1,
              .uncertainEnd = 1, .erased = true}},
        Case{"written with nothing handed over is out of step", "ERV", 1, "ok done",
             {.reason = StopReason::OutOfStep, .stoppedAt = 0}},
        Case{"a time-out while a write is due is out of step", "ERV", 1,
             "send0 timeout done",
             {.reason = StopReason::OutOfStep, .stoppedAt = 0, .uncertainBegin = 0, .uncertainEnd = 1}},
        Case{"a cancel before anything", "ERV", 1, "cancel done",
             {.reason = StopReason::Cancelled, .stoppedAt = 0}},
        Case{"a cancel while a reply is awaited: the reply is still read", "ERRV", 1,
             "send0 ok wait0 ackE send1 ok cancel wait1 ackR done",
             {.reason = StopReason::Cancelled, .stoppedAt = 2, .acknowledged = 1, .lastAcknowledged = 0,
              .failedRecord = 1, .uncertainBegin = 2, .uncertainEnd = 2, .erased = true}},
        Case{"a cancel during the last reply: every step went out, still not good", "RV", 1,
             "send0 ok wait0 ackR send1 ok cancel wait1 ver done",
             {.reason = StopReason::Cancelled, .stoppedAt = 2, .acknowledged = 1, .lastAcknowledged = 0,
              .uncertainBegin = 2, .uncertainEnd = 2, .versionRead = true, .versionDecoded = true}},
        Case{"a failure after a cancel is what is reported", "ERV", 1,
             "send0 ok cancel wait0 timeout done",
             {.reason = StopReason::TransferFailed, .stoppedAt = 0, .uncertainBegin = 0, .uncertainEnd = 1}},
        Case{"an empty plan", "", 1, "done", {}},
        Case{"window 0 is window 1", "RRV", 0,
             "send0 ok wait0 ackR send1 ok wait1 ackR send2 ok wait2 ver done",
             {.stoppedAt = 2, .acknowledged = 2, .lastAcknowledged = 1, .versionRead = true,
              .versionDecoded = true}}));

// With several requests out, a record counts as acknowledged only at a drain, when nothing sent is
// still unanswered. In "ERRRRV" with window 2, steps 1 and 2 are answered well, but another record
// is always in flight; the NAK to step 3 therefore leaves 0 acknowledged and steps 1 to 4
// uncertain. With a drain every 3 records, steps 0 to 2 are confirmed before step 3 goes out, so a
// NAK to step 4 leaves only 3 to 5 in doubt.
INSTANTIATE_TEST_SUITE_P(
    InFlight, MachineScript,
    ::testing::Values(
        Case{"window 2: the erase alone, each reply lets the next record go, the version alone", "ERRRVJ", 2,
             "send0 ok wait0 ackE send1 ok send2 ok wait1 ackR send3 ok wait2 ackR wait3 ackR send4 ok wait4 ver "
             "only5 ok done",
             {.stoppedAt = 5, .acknowledged = 3, .lastAcknowledged = 2, .erased = true, .versionRead = true,
              .versionDecoded = true, .ran = true}},
        Case{"window 3 over four records", "RRRRV", 3,
             "send0 ok send1 ok send2 ok wait0 ackR send3 ok wait1 ackR wait2 ackR wait3 ackR send4 ok wait4 ver done",
             {.stoppedAt = 4, .acknowledged = 4, .lastAcknowledged = 3, .versionRead = true,
              .versionDecoded = true}},
        Case{"window 2: a NAK leaves every record since the last drain uncertain, answered or not", "ERRRRV", 2,
             "send0 ok wait0 ackE send1 ok send2 ok wait1 ackR send3 ok wait2 ackR send4 ok wait3 nakR done",
             {.reason = StopReason::Refused, .stoppedAt = 3, .failedRecord = 2, .uncertainBegin = 1,
              .uncertainEnd = 5, .erased = true}},
        Case{"window 4: a time-out, nothing more read or sent", "ERRRRRRV", 4,
             "send0 ok wait0 ackE send1 ok send2 ok send3 ok send4 ok wait1 ackR send5 ok wait2 timeout done",
             {.reason = StopReason::TransferFailed, .stoppedAt = 2, .failedRecord = 1, .uncertainBegin = 1,
              .uncertainEnd = 6, .erased = true}},
        Case{"window 4: a failed write with others in flight stops at once", "ERRRRRRV", 4,
             "send0 ok wait0 ackE send1 ok send2 ok send3 wfail31 done",
             {.reason = StopReason::TransferFailed, .stoppedAt = 3, .failedRecord = 2, .uncertainBegin = 1,
              .uncertainEnd = 4, .erased = true}},
        Case{"window 4: a read failure on the first reply", "RRRRV", 4,
             "send0 ok send1 ok send2 ok send3 ok wait0 rfail31 done",
             {.reason = StopReason::TransferFailed, .stoppedAt = 0, .failedRecord = 0, .uncertainBegin = 0,
              .uncertainEnd = 4}},
        Case{"a drain every 3 records: what came before the last one is acknowledged", "RRRRRRRV", 2,
             "send0 ok send1 ok wait0 ackR send2 ok wait1 ackR wait2 ackR send3 ok send4 ok wait3 ackR send5 ok "
             "wait4 nakR done",
             {.reason = StopReason::Refused, .stoppedAt = 4, .acknowledged = 3, .lastAcknowledged = 2,
              .failedRecord = 4, .uncertainBegin = 3, .uncertainEnd = 6},
             3},
        Case{"a failed write alone in flight after a drain: its reply is read once", "RRRRRV", 4,
             "send0 ok send1 ok send2 ok send3 ok wait0 ackR wait1 ackR wait2 ackR wait3 ackR send4 wfail31 wait4 "
             "ackR done",
             {.reason = StopReason::TransferFailed, .stoppedAt = 4, .acknowledged = 4, .lastAcknowledged = 3,
              .failedRecord = 4, .uncertainBegin = 4, .uncertainEnd = 5},
             4},
        Case{"a record that sets the base is a drain: nothing after it goes out before its reply", "RRARRV", 4,
             "send0 ok send1 ok send2 ok wait0 ackR wait1 ackR wait2 ackR send3 ok send4 ok wait3 ackR wait4 ackR "
             "send5 ok wait5 ver done",
             {.stoppedAt = 5, .acknowledged = 5, .lastAcknowledged = 4, .versionRead = true,
              .versionDecoded = true}},
        Case{"no reply to the base record: the data after it is never sent", "RARRV", 4,
             "send0 ok send1 ok wait0 ackR wait1 timeout done",
             {.reason = StopReason::TransferFailed, .stoppedAt = 1, .failedRecord = 1, .uncertainBegin = 0,
              .uncertainEnd = 2}},
        Case{"window 4: the records before one that cannot be sent are drained first", "RRXRV", 4,
             "send0 ok send1 ok wait0 ackR wait1 ackR done",
             {.reason = StopReason::Refused, .stoppedAt = 2, .acknowledged = 2, .lastAcknowledged = 1,
              .failedRecord = 2, .uncertainBegin = 2, .uncertainEnd = 2}},
        Case{"window 4: a cancel while writing ahead: the rest unsent, the written read", "ERRRRV", 4,
             "send0 ok wait0 ackE send1 ok send2 ok cancel wait1 ackR wait2 ackR done",
             {.reason = StopReason::Cancelled, .stoppedAt = 3, .acknowledged = 2, .lastAcknowledged = 1,
              .failedRecord = 2, .uncertainBegin = 3, .uncertainEnd = 3, .erased = true}},
        Case{"window 2: a reply while a request is due is out of step", "RRV", 2,
             "send0 ok ackR done",
             {.reason = StopReason::OutOfStep, .stoppedAt = 0, .failedRecord = 0, .uncertainBegin = 0,
              .uncertainEnd = 1}}));

// The exchange of the step that ended the flash, as a host reports it.
// --- replies a stop leaves owed ----------------------------------------------

// Each request whose reply was never read may still be answered after the
// stop; the next command must not take that reply for its own.
TEST(MachineOwes, TheRepliesNotReadAtTheStop) {
    // `owed` is the number of requests handed over whose reply was never read, the jump left out
    // as it has none.
    struct Owes {
        const char* name;
        const char* plan;
        std::uint32_t window;
        const char* script;
        std::size_t owed;
    };
    // In the time-out with four in flight, steps 0 to 5 were sent and the replies to 0 and 1 read,
    // so 4 are owed. A refusal is a reply that was read and owes nothing itself. A failed write
    // counts as sent, because the device may have received it all the same.
    const Owes cases[] = {
        {"a good flash", "ERRVJ", 1, "send0 ok wait0 ackE send1 ok wait1 ackR send2 ok wait2 ackR send3 ok wait3 ver only4 ok done", 0},
        {"the erase timed out", "ERV", 1, "send0 ok wait0 timeout done", 1},
        {"a record timed out", "ERV", 1, "send0 ok wait0 ackE send1 ok wait1 timeout done", 1},
        {"a read failed", "ERV", 1, "send0 ok wait0 ackE send1 ok wait1 rfail31 done", 1},
        {"a refusal alone in flight", "ERRV", 1, "send0 ok wait0 ackE send1 ok wait1 nakR done", 0},
        {"a refusal with three more in flight", "ERRRRRRV", 4,
         "send0 ok wait0 ackE send1 ok send2 ok send3 ok send4 ok wait1 nakR done", 3},
        {"a time-out with four in flight", "ERRRRRRV", 4,
         "send0 ok wait0 ackE send1 ok send2 ok send3 ok send4 ok wait1 ackR send5 ok wait2 timeout done", 4},
        {"a failed write with others in flight: it may have reached the device", "ERRRRRRV", 4,
         "send0 ok wait0 ackE send1 ok send2 ok send3 wfail31 done", 3},
        {"a failed write alone, its reply read", "ERV", 1, "send0 ok wait0 ackE send1 wfail31 wait1 ackR done", 0},
        {"a failed write alone, no reply", "ERV", 1, "send0 ok wait0 ackE send1 wfail31 wait1 timeout done", 1},
        {"a cancel reads what is awaited", "ERRV", 1, "send0 ok wait0 ackE send1 ok cancel wait1 ackR done", 0},
        {"the jump has no reply", "VJ", 1, "send0 ok wait0 ver only1 ok done", 0},
    };
    for (const Owes& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = planOf(c.plan);
        SessionMachine m(plan, MachineOptions{c.window, kRead, kEraseLimit});
        play(m, c.script);
        ASSERT_TRUE(m.finished());
        EXPECT_EQ(m.repliesOwed(), c.owed);
    }
}

// Nothing goes out until the owed replies came or their limit passed,
// counted from the last request's send: the limit of their kind, the longer
// of the one they went out under and the one in force now.
TEST(MachineOwes, TheNextCommandWaitsForThemAsLongAsTheirLimit) {
    // Window, reply limit, erase limit. The two sets differ only in the erase limit, 20 against
    // 1000 ms, so a changed result can come only from that.
    const MachineOptions shortLimits{1, 50, 20};
    const MachineOptions longLimits{1, 50, 1000};
    const auto erase = planOf("ERV");
    const auto records = planOf("ERRRRRRV");
    // The options come in by value, so setting the window does not touch the shared constants. The
    // machine ends with the call; only what owe() took from it lives on in the result.
    const auto owing = [](const std::vector<PlanStep>& plan, std::uint32_t window, MachineOptions o,
                          const char* script) {
        o.window = window;
        SessionMachine m(plan, o);
        play(m, script);
        LateReplies late;
        late.owe(m, 1000);  // the last request went out at 1000 ms
        return late;
    };
    {
        SCOPED_TRACE("an erase that timed out under 20 ms, retried under 1 s");
        LateReplies late = owing(erase, 1, shortLimits, "send0 ok wait0 timeout done");
        // Sent at 1000 with a limit of 20: at 1020 the time is up, the limit itself counting as
        // passed.
        EXPECT_EQ(late.wait(1020, shortLimits), std::nullopt) << "its own limit has passed";
        // The longer of 20 and 1000 applies, so the wait runs to 2000 and 980 ms remain. The
        // answer just before was nullopt, so asking does not settle the debt; only its limits were
        // different.
        EXPECT_EQ(late.wait(1020, longLimits), std::optional<std::uint32_t>(980));
        EXPECT_EQ(late.wait(1999, longLimits), std::optional<std::uint32_t>(1));
        EXPECT_EQ(late.wait(2000, longLimits), std::nullopt);
        late.arrived();
        EXPECT_EQ(late.wait(1020, longLimits), std::nullopt) << "the reply came";
    }
    {
        SCOPED_TRACE("a refusal with three records in flight: the reply limit, not the erase's");
        // The erase and records 0 to 3 went out; the erase's reply and the NAK were read, which
        // leaves three owed. They are records, so the limit is 50 ms: 1000 + 50 - 1010 = 40.
        LateReplies late = owing(records, 4, longLimits, "send0 ok wait0 ackE send1 ok send2 ok send3 ok send4 ok wait1 nakR done");
        ASSERT_EQ(late.owed(), 3u);
        EXPECT_EQ(late.wait(1010, longLimits), std::optional<std::uint32_t>(40));
        late.arrived();
        late.arrived();
        // The wait does not shrink with each arrival, as it is counted from the last send and not
        // from the last reply.
        EXPECT_EQ(late.wait(1010, longLimits), std::optional<std::uint32_t>(40)) << "one still owed";
        late.arrived();
        EXPECT_EQ(late.wait(1010, longLimits), std::nullopt);
    }
    {
        SCOPED_TRACE("a command that sent nothing leaves the debt as it was");
        LateReplies late = owing(erase, 1, longLimits, "send0 ok wait0 timeout done");
        SessionMachine cancelled(erase, longLimits);
        cancelled.cancel();
        ASSERT_TRUE(cancelled.finished());
        // This machine owes nothing, so the time 5000 must not replace 1000. At 1500 the erase has
        // 500 ms left; had the time been taken over, 4500 would be returned.
        late.owe(cancelled, 5000);
        EXPECT_EQ(late.wait(1500, longLimits), std::optional<std::uint32_t>(500));
        // Drops the debt without a reply or the limit having passed.
        late.forget();
        EXPECT_EQ(late.wait(1500, longLimits), std::nullopt);
    }
}

// After a failed write with nothing else in flight the machine still reads once. The exchange
// keeps both outcomes apart, and its event stays that of the write, code 31, although the time-out
// that followed had a code of its own.
TEST(MachineExchange, FailedWriteKeepsItsOwnCodeAndTheReplyRead) {
    const auto plan = planOf("ERV");
    SessionMachine m(plan, MachineOptions{});
    play(m, "send0 ok wait0 ackE send1 wfail31 wait1 timeout done");
    const StepExchange& e = m.report().last;
    EXPECT_EQ(e.step, 1u);
    EXPECT_EQ(e.kind, StepKind::Record);
    EXPECT_EQ(e.request, Transfer::Failed);
    EXPECT_EQ(e.reply, Transfer::TimedOut);
    ASSERT_TRUE(e.event.has_value());
    EXPECT_EQ(e.event->kind, TransferEventKind::WriteFailed);
    EXPECT_EQ(e.event->errorCode, 31u);
    EXPECT_FALSE(e.event->timedOut);
}

// Both transfers are Done, since the bytes went out and came back; only `accepted` tells of the
// refusal. There is no event, as an event stands for a transfer that went wrong.
TEST(MachineExchange, RefusalKeepsTheReplyBytes) {
    const auto plan = planOf("RV");
    SessionMachine m(plan, MachineOptions{});
    const Bytes refusal = nak(kRecord);
    play(m, "send0 ok wait0 nakR done");
    const StepExchange& e = m.report().last;
    EXPECT_EQ(e.request, Transfer::Done);
    EXPECT_EQ(e.reply, Transfer::Done);
    EXPECT_FALSE(e.accepted);
    // The whole packet is compared, padding included. The script word nakR and nak(kRecord) build
    // the same bytes.
    EXPECT_TRUE(std::equal(refusal.begin(), refusal.end(), e.received.bytes));
    EXPECT_FALSE(e.event.has_value());
}

// A reply that timed out is reported as a ReadFailed event too, so its timedOut flag is what
// separates it from a read that failed.
TEST(MachineExchange, ReadFailureAndTimeOutCarryTheirEvent) {
    for (const bool timedOut : {false, true}) {
        const auto plan = planOf("RV");
        SessionMachine m(plan, MachineOptions{});
        play(m, timedOut ? "send0 ok wait0 timeout done" : "send0 ok wait0 rfail1167 done");
        const StepExchange& e = m.report().last;
        EXPECT_EQ(e.request, Transfer::Done);
        EXPECT_EQ(e.reply, timedOut ? Transfer::TimedOut : Transfer::Failed);
        ASSERT_TRUE(e.event.has_value());
        EXPECT_EQ(e.event->kind, TransferEventKind::ReadFailed);
        EXPECT_EQ(e.event->timedOut, timedOut);
        EXPECT_EQ(e.event->errorCode, timedOut ? 1460u : 1167u);
    }
}

TEST(MachineExchange, PeekHandsNothingOver) {
    const auto plan = planOf("RV");
    SessionMachine m(plan, MachineOptions{});
    EXPECT_EQ(m.peek().kind, ActionKind::Send);
    EXPECT_EQ(m.peek().kind, ActionKind::Send);
    m.cancel();  // nothing was handed over: stops at once
    EXPECT_TRUE(m.finished());
    EXPECT_EQ(m.report().reason, StopReason::Cancelled);
    // With nothing handed over, no step can be in doubt: the range ends at 0.
    EXPECT_EQ(m.report().uncertainEnd, 0u);
    // A second next() while the write is out asks for nothing new.
    SessionMachine n(plan, MachineOptions{});
    // The first next() hands the write over. Until its outcome is delivered, both next() and
    // peek() have to answer Pending, or the same request could be sent twice.
    EXPECT_EQ(n.next().kind, ActionKind::Send);
    EXPECT_EQ(n.next().kind, ActionKind::Pending);
    EXPECT_EQ(n.peek().kind, ActionKind::Pending);
}

// --- a device that acknowledges everything, and a cancel at every point -----

// Answers what the machine asks for as a good device would. Returns the
// number of events delivered.
std::size_t runGood(SessionMachine& m, std::size_t cancelAfter, std::vector<Action>* actions) {
    std::size_t events = 0;
    // A bound on the loop, so that a machine that keeps asking fails the test instead of hanging
    // it.
    for (int guard = 0; guard < 1000; ++guard) {
        // Asked before next(), so the cancel falls between two events: with cancelAfter 0 nothing
        // has been handed over yet. The count grows on each turn, so this is met once at most.
        // SIZE_MAX is beyond the loop's bound and means no cancel.
        if (events == cancelAfter) m.cancel();
        const Action a = m.next();
        // Recorded before the test for Done, so the list ends with the Done, which the returned
        // count leaves out.
        if (actions) actions->push_back(a);
        if (a.kind == ActionKind::Done) return events;
        ++events;
        if (a.kind == ActionKind::Send || a.kind == ActionKind::SendNoReply) {
            m.written();
        } else if (a.kind == ActionKind::Wait) {
            const StepKind k = m.plan()[a.step].kind;
            // The version's answer has to carry data to decode; the other commands are
            // acknowledged by the bare echo of their command byte.
            const Bytes b = k == StepKind::Version ? versionReply() : ack(commandOf(k));
            std::uint8_t raw[kPacketBytes];
            std::copy(b.begin(), b.end(), raw);
            m.replyArrived(raw);
        }
    }
    ADD_FAILURE() << "the machine never finished";
    return events;
}

TEST(MachineCancel, AtEveryPointOfWholeFlashes) {
    // Between them the plans have an erase and a jump, neither of the two, and no record at all.
    for (const char* letters : {"ERRRRRVJ", "RRRRRRRV", "EV"}) {
        for (std::uint32_t window : {1u, 2u, 4u}) {
            const auto plan = planOf(letters);
            SessionMachine whole(plan, MachineOptions{window, kRead, kEraseLimit});
            // A run without a cancel first, to learn how many events there are. "EV" has four:
            // send, wait, send, wait. It is then cancelled after 0, 1, 2 and 3 events.
            const std::size_t total = runGood(whole, SIZE_MAX, nullptr);
            ASSERT_TRUE(whole.report().ok());
            for (std::size_t at = 0; at < total; ++at) {  // at `total` it has finished
                SCOPED_TRACE(std::string(letters) + " window " + std::to_string(window) + " cancel after " +
                             std::to_string(at) + " events");
                SessionMachine m(plan, MachineOptions{window, kRead, kEraseLimit});
                std::vector<Action> actions;
                runGood(m, at, &actions);
                const FlashReport& r = m.report();
                EXPECT_EQ(r.reason, StopReason::Cancelled);
                EXPECT_FALSE(r.ok());
                // An empty range even with window 4: after a cancel the machine reads the replies
                // still due, and as this device accepts everything they all confirm their steps.
                EXPECT_EQ(r.uncertainBegin, r.uncertainEnd) << "every reply awaited was read";
                // Sends up to the cancel, then only waits.
                std::size_t events = 0, sent = 0;
                bool afterCancel = false;
                for (const Action& a : actions) {
                    // Counts as runGood does, so the flag goes up at the very action that was
                    // asked for after the cancel.
                    if (events == at) afterCancel = true;
                    if (a.kind == ActionKind::Send || a.kind == ActionKind::SendNoReply) {
                        EXPECT_FALSE(afterCancel) << "sent step " << a.step << " after the cancel";
                        ++sent;
                    }
                    if (a.kind != ActionKind::Done) ++events;
                }
                // Stopped at the first step not sent; everything sent was acknowledged.
                EXPECT_EQ(r.stoppedAt, sent);
                EXPECT_EQ(m.confirmed(), sent);
                std::size_t records = 0;
                // Adds 1 for each record among the steps sent; the comparison gives a bool, which
                // counts as 0 or 1.
                for (std::size_t s = 0; s < sent; ++s) records += plan[s].kind == StepKind::Record;
                EXPECT_EQ(r.acknowledged, records);
                // A record is named as failed only if the first step not sent is one. "EV"
                // cancelled after 3 events has sent both steps, so there is no such step and the
                // size test guards the access.
                EXPECT_EQ(r.failedRecord.has_value(), sent < plan.size() && plan[sent].kind == StepKind::Record);
            }
        }
    }
}

// --- random event sequences ---------------------------------------------------

std::uint64_t seedFromEnv(const char* name) {
    // Text that is not a number gives seed 0, not an error. Without the variable each start draws
    // a new seed, which the test prints so that a failure can be replayed.
    if (const char* v = std::getenv(name)) return std::strtoull(v, nullptr, 10);
    return std::random_device{}();
}

// Random plans, windows and events: mostly what a device and driver would
// say, with refusals, wrong echoes, garbage, failures, time-outs, cancels and
// events out of step. The oracle keeps its own account of the run.
TEST(MachineProperty, RandomEventSequences) {
    const std::uint64_t seed = seedFromEnv("VELLIX_MACHINE_SEED");
    const char* runsText = std::getenv("VELLIX_MACHINE_RUNS");
    const std::uint64_t runs = runsText ? std::strtoull(runsText, nullptr, 10) : 20000;
    std::printf("machine property: seed %llu (replay with VELLIX_MACHINE_SEED=%llu), %llu runs\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(runs));
    // One generator feeds all the runs, so replaying run 500 means going through the runs before
    // it. The distributions are not fixed by the C++ standard, so a seed may give other sequences
    // with another standard library.
    std::mt19937_64 rng(seed);
    // Both ends are included: roll(0, 4) is nonzero four times in five.
    auto roll = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::size_t good = 0, cancelled = 0, failed = 0;

    // Stops at the first run with a failure, so the output holds one context and not thousands of
    // messages.
    for (std::uint64_t run = 0; run < runs && !::testing::Test::HasFailure(); ++run) {
        std::string letters = roll(0, 4) ? "E" : "";
        for (int n = roll(0, 12); n > 0; --n) {
            // Of 41 values, one gives a record that does not fit, five a record that sets the
            // base, and 35 a plain one.
            const int r = roll(0, 40);
            letters += r == 0 ? 'X' : r < 6 ? 'A' : 'R';
        }
        if (roll(0, 9)) letters += 'V';
        if (roll(0, 2) == 0) letters += 'J';
        const auto plan = planOf(letters);
        const auto window = static_cast<std::uint32_t>(roll(1, 5));
        // Small, so that drains forced by the count occur within plans of at most 12 records.
        const auto drainEvery = static_cast<std::uint32_t>(roll(1, 6));
        SessionMachine m(plan, MachineOptions{window, kRead, kEraseLimit, drainEvery});
        const std::string ctx = "seed " + std::to_string(seed) + " run " + std::to_string(run) + " plan " + letters +
                                " window " + std::to_string(window) + " drain every " + std::to_string(drainEvery);

        // The oracle's account.
        std::size_t replies = 0;          // replies handed to the machine, and the jump written
        // Splits the steps sent in two: those below it are confirmed, those from it up to
        // sentCount are in doubt. The checks after the loop rest on this split.
        std::size_t drained = 0;          // steps sent before the last point with all of them answered
        std::size_t sinceDrain = 0;       // records sent since then
        bool alone = false;               // something in flight that must travel alone
        std::vector<bool> replyGood(plan.size(), false);  // a reply the oracle accepts, or the jump written
        std::vector<bool> writeGood(plan.size(), false);
        // `doubt` goes up at the first event after which nothing more may be sent and the flash
        // may not end good. It is never taken back within a run.
        bool doubt = false, cancelSeen = false, versionRead = false, versionDecoded = false;
        // Also the index of the next step due, as steps go out in order and once each.
        std::size_t sentCount = 0;

        for (int guard = 0; guard < 400 && !m.finished(); ++guard) {
            // Looks without handing over, so that the out-of-step branch can pick an event the
            // machine cannot be expecting.
            const Action ahead = m.peek();
            const int dice = roll(0, 99);
            if (dice < 3) {
                m.cancel();
                cancelSeen = true;
                continue;
            }
            if (dice < 6) {  // out of step: what the current demand does not allow
                const bool sending = ahead.kind == ActionKind::Send || ahead.kind == ActionKind::SendNoReply;
                // While a send is due but not handed over, all five events are wrong. Otherwise a
                // reply, a time-out or a read failure could be the right answer, so only the two
                // write outcomes are used.
                const int e = sending ? roll(0, 4) : roll(0, 1);
                std::uint8_t raw[kPacketBytes] = {};
                const Bytes b = ack(kRecord);
                std::copy(b.begin(), b.end(), raw);
                switch (e) {
                    case 0: m.written(); break;
                    case 1: m.writeFailed(31, false); break;
                    case 2: m.replyArrived(raw); break;
                    case 3: m.replyTimedOut(); break;
                    default: m.readFailed(31); break;
                }
                doubt = true;
                continue;
            }
            const Action a = m.next();
            // A send gets its outcome in the same turn, so no write is still out when the loop
            // comes round.
            ASSERT_NE(a.kind, ActionKind::Pending) << ctx;
            if (a.kind == ActionKind::Send || a.kind == ActionKind::SendNoReply) {
                EXPECT_FALSE(doubt) << ctx << ": sent step " << a.step << " after a doubtful exchange";
                EXPECT_FALSE(cancelSeen) << ctx << ": sent step " << a.step << " after a cancel";
                EXPECT_EQ(a.step, sentCount) << ctx << ": steps go out once each, in order";
                EXPECT_EQ(a.kind == ActionKind::SendNoReply, plan[a.step].kind == StepKind::Jump) << ctx;
                // In flight: at most the window; the erase, version, jump and a
                // record that sets the base with nothing else; records between
                // drains at most drainEvery.
                const std::size_t inFlight = sentCount - replies;
                // Strictly less, because the step being sent is not yet counted in inFlight.
                EXPECT_LT(inFlight, window) << ctx << ": step " << a.step << " beyond the window";
                // `alone` was set by an earlier step, which bars anything from joining it. The
                // next check is the other half: this step may not join others. A record that sets
                // the base needs only the first half; in "RRARRV" it goes out while two records
                // are in flight, but the next one waits.
                EXPECT_FALSE(alone && inFlight > 0) << ctx << ": step " << a.step << " while one travels alone";
                const bool mustBeAlone = plan[a.step].kind != StepKind::Record;
                EXPECT_FALSE(mustBeAlone && inFlight > 0) << ctx << ": step " << a.step << " not alone";
                // Only records are counted. An erase, a version or a jump goes out with nothing in
                // flight, and so just after a drain has set the count to 0.
                EXPECT_LT(sinceDrain, drainEvery) << ctx << ": no drain before step " << a.step;
                alone = mustBeAlone || letters[a.step] == 'A';
                sinceDrain += plan[a.step].kind == StepKind::Record;
                ++sentCount;
                if (roll(0, 19) == 0) {
                    // One write in 20 fails. Its reply is not marked as good even if one comes.
                    m.writeFailed(static_cast<std::uint32_t>(roll(1, 2000)), roll(0, 1) == 1);
                    doubt = true;
                } else {
                    m.written();
                    writeGood[a.step] = true;
                    // The jump has no reply, so its write stands in for one; otherwise it would
                    // stay in flight in this account and the last drain would never be reached.
                    if (a.kind == ActionKind::SendNoReply) {
                        replyGood[a.step] = true;
                        ++replies;
                    }
                }
            } else if (a.kind == ActionKind::Wait) {
                // Counts replies, and so gives the index of the oldest request still unanswered:
                // after three replies, step 3 is the one awaited.
                EXPECT_EQ(a.step, replies) << ctx << ": replies are matched in order";
                const StepKind k = plan[a.step].kind;
                const int r = roll(0, 99);
                if (r < 5) {
                    m.replyTimedOut();
                    doubt = true;
                } else if (r < 9) {
                    m.readFailed(static_cast<std::uint32_t>(roll(1, 2000)));
                    doubt = true;
                } else {
                    Bytes b = k == StepKind::Version ? versionReply() : ack(commandOf(k));
                    // Out of 100: 9 to 12 a NAK, 13 to 15 an echo of a command from 0 to 6, 16 and
                    // 17 random bytes, 18 and 19 a NAK again for the version only. The rest keep
                    // the good reply.
                    if (r < 13) b = nak(commandOf(k));
                    else if (r < 16) b = ack(static_cast<std::uint8_t>(roll(0, 6)));
                    else if (r < 18) for (auto& x : b) x = static_cast<std::uint8_t>(roll(0, 255));
                    else if (r < 20 && k == StepKind::Version) b = nak(kVersion);
                    // Judged from the bytes, not from how they were drawn, as a random echo can
                    // happen to be the right one. For the version any reply will do, decoded or
                    // not.
                    const bool accepted = k == StepKind::Version || opensWith(b, commandOf(k));
                    std::uint8_t raw[kPacketBytes];
                    std::copy(b.begin(), b.end(), raw);
                    m.replyArrived(raw);
                    // Counted even if it is a refusal or follows a failed write: the request has
                    // been answered and is no longer in flight.
                    ++replies;
                    // A version that came back after a failed write is not to be reported as read.
                    if (k == StepKind::Version && writeGood[a.step]) {
                        versionRead = true;
                        versionDecoded = versionDecodes(b);
                    }
                    if (!writeGood[a.step]) {
                        doubt = true;  // the reply to a failed write, read once
                    } else if (accepted) {
                        replyGood[a.step] = true;
                    } else {
                        doubt = true;
                    }
                }
            }
            // A drain: every request sent has had its accepted reply.
            bool all = !doubt && replies == sentCount;
            // Only the steps since the last drain need a look, the ones before it having passed
            // already.
            for (std::size_t x = drained; all && x < sentCount; ++x) all = writeGood[x] && replyGood[x];
            // Without the second condition this would also hold before the first send, or again
            // for a drain already taken.
            if (all && sentCount > drained) {
                drained = sentCount;
                // Both limits start afresh: records may again go out up to drainEvery, and
                // whatever travelled alone has been answered.
                sinceDrain = 0;
                alone = false;
            }
        }
        ASSERT_TRUE(m.finished()) << ctx;
        // A copy, so that the events delivered below cannot change it along with the machine's own
        // report.
        const FlashReport before = m.report();
        // Events after the end change nothing.
        std::uint8_t raw[kPacketBytes] = {};
        m.replyArrived(raw);
        m.written();
        m.cancel();
        EXPECT_EQ(m.next().kind, ActionKind::Done) << ctx;
        const FlashReport& r = m.report();
        EXPECT_EQ(r.reason, before.reason) << ctx;
        EXPECT_EQ(r.acknowledged, before.acknowledged) << ctx;

        // Never good after a doubt or a cancel; good means every step went through.
        if (doubt || cancelSeen) {
            EXPECT_FALSE(r.ok()) << ctx;
        }
        if (r.ok()) {
            ++good;
            EXPECT_EQ(sentCount, plan.size()) << ctx;
            for (std::size_t s = 0; s < plan.size(); ++s) EXPECT_TRUE(replyGood[s]) << ctx << ": step " << s;
        } else {
            // Picks the counter to increase. A run that was cancelled and then failed for another
            // reason counts as failed, after the reason in the report.
            ++(r.reason == StopReason::Cancelled ? cancelled : failed);
        }

        // Acknowledged: exactly the records before the last drain.
        std::size_t acked = 0;
        const std::size_t confirmedSteps = drained;
        std::optional<std::size_t> lastAcked;
        bool erased = false;
        for (std::size_t x = 0; x < drained; ++x) {
            if (plan[x].kind == StepKind::Record) {
                ++acked;
                lastAcked = plan[x].index;
            }
            // An erase counts only once its reply is in; one that was sent and timed out stays
            // above `drained` and is not reported as done.
            erased = erased || plan[x].kind == StepKind::Erase;
        }
        EXPECT_EQ(r.acknowledged, acked) << ctx;
        EXPECT_EQ(r.dataBytes, 16u * acked) << ctx;
        EXPECT_EQ(r.lastAcknowledged, lastAcked) << ctx;
        EXPECT_EQ(r.erased, erased) << ctx;
        EXPECT_EQ(m.confirmed(), confirmedSteps) << ctx;
        // Uncertain: everything sent since the last drain, and its records by their list index.
        EXPECT_EQ(r.uncertainBegin, confirmedSteps) << ctx;
        EXPECT_EQ(r.uncertainEnd, sentCount) << ctx;
        // The report gives the doubt twice, in steps and in records. For "ERRR" with the erase
        // confirmed and two records out, the steps are 1 to 3 and the records 0 to 2, both half
        // open.
        std::vector<std::size_t> inDoubt;
        for (std::size_t x = drained; x < sentCount; ++x)
            if (plan[x].kind == StepKind::Record) inDoubt.push_back(plan[x].index);
        if (inDoubt.empty()) {
            // Without a record in doubt only the emptiness is checked, not where the empty range
            // lies.
            EXPECT_EQ(r.uncertainRecordsFirst, r.uncertainRecordsEnd) << ctx;
        } else {
            EXPECT_EQ(r.uncertainRecordsFirst, inDoubt.front()) << ctx;
            EXPECT_EQ(r.uncertainRecordsEnd, inDoubt.back() + 1) << ctx;
        }
        bool jumped = false;
        // A successful write is enough, as no reply can confirm the jump.
        for (std::size_t s = 0; s < plan.size(); ++s) jumped = jumped || (plan[s].kind == StepKind::Jump && writeGood[s]);
        EXPECT_EQ(r.ran, jumped) << ctx;
        // A version reply read is reported, decoded or not.
        EXPECT_EQ(r.versionRead, versionRead) << ctx;
        EXPECT_EQ(r.version.has_value(), versionDecoded) << ctx;
    }
    // The totals are printed, not checked; they show whether the odds above still give a mix of
    // all three endings.
    std::printf("machine property: %zu good, %zu cancelled, %zu failed\n", good, cancelled, failed);
}

}  // namespace
}  // namespace vellix::flash
