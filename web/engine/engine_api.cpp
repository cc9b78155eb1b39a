// The engine as the web page calls it: plain C functions over one opaque
// handle, compiled to WebAssembly. The page's JavaScript copies the file's
// bytes into the handle's buffer, asks for the check and the send plan, and
// drives the session; records and reports come back as JSON text that stays
// valid until the next call on the same handle.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/hex_file.h"
#include "web/engine/json_out.h"

#if defined(__EMSCRIPTEN__)
#include <emscripten/emscripten.h>
#define VX_EXPORT extern "C" EMSCRIPTEN_KEEPALIVE
#else
#define VX_EXPORT extern "C"
#endif

namespace vellix::web {

// Larger than any HEX file a device's flash needs, small enough that the
// page never runs out of memory reading it.
constexpr std::size_t kMaxFileBytes = 32u << 20;
// Errors handed to the page: the first ones say what is wrong.
constexpr std::size_t kMaxErrorsShown = 200;

struct Engine {
    std::string input;
    bool loaded = false;
    cli::ParseResult parsed;
    cli::SendPlan plan;
    JsonOut out;
};

namespace {

std::string hexText(std::uint64_t v, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return text;
}

void writeFile(JsonOut& j, const Engine& e) {
    const cli::ParseResult& p = e.parsed;
    j.beginObject();
    j.field("ok", p.ok());
    j.field("lines", p.file.lines);
    j.key("errorCount").value(static_cast<std::uint64_t>(p.errors.size()));
    j.key("errors").beginArray();
    for (std::size_t i = 0; i < p.errors.size() && i < kMaxErrorsShown; ++i)
        j.beginObject().field("line", p.errors[i].line).field("reason", p.errors[i].reason).endObject();
    j.endArray();
    if (p.ok()) {
        j.key("fileRecords").value(static_cast<std::uint64_t>(p.file.records.size()));
        j.key("records").value(static_cast<std::uint64_t>(e.plan.records.size()));
        j.field("dataBytes", p.file.dataBytes);
        j.field("crc32", hexText(cli::imageCrc32(p.file.image), 8));
        j.key("addressRecordsAdded").value(static_cast<std::uint64_t>(e.plan.addressRecordsAdded));
        j.key("runs").beginArray();
        for (const cli::ImageRun& run : p.file.image)
            j.beginObject()
                .field("first", hexText(run.address, 8))
                .field("last", hexText(std::uint64_t{run.address} + run.bytes.size() - 1, 8))
                .key("bytes").value(static_cast<std::uint64_t>(run.bytes.size()))
                .endObject();
        j.endArray();
        j.key("splits").beginArray();
        for (const cli::Split& s : e.plan.splits)
            j.beginObject()
                .field("line", s.line)
                .key("parts").value(static_cast<std::uint64_t>(s.parts))
                .field("tooLong", s.tooLong)
                .field("crossesWindow", s.crossesWindow)
                .endObject();
        j.endArray();
    }
    j.endObject();
}

}  // namespace
}  // namespace vellix::web

using vellix::web::Engine;

VX_EXPORT Engine* vx_engine_new() { return new Engine(); }
VX_EXPORT void vx_engine_free(Engine* e) { delete e; }
VX_EXPORT std::uint32_t vx_max_file_bytes() { return vellix::web::kMaxFileBytes; }

// Room for n bytes of file, to be filled by the page before vx_load; null
// when the file is larger than any the engine takes.
VX_EXPORT std::uint8_t* vx_input(Engine* e, std::uint32_t n) {
    if (n > vellix::web::kMaxFileBytes) return nullptr;
    e->input.assign(n, '\0');
    e->loaded = false;
    return reinterpret_cast<std::uint8_t*>(e->input.data());
}

// Reads and checks the whole buffer, then plans what goes to the device:
// the file's records (pack = 0) or records rebuilt from the image (pack = 1).
// Returns the number of errors; the file may be flashed only when it is 0.
VX_EXPORT std::uint32_t vx_load(Engine* e, int pack) {
    e->parsed = vellix::cli::parseHexFile(e->input, nullptr);
    e->plan = {};
    if (e->parsed.ok())
        e->plan = pack ? vellix::cli::planPackedRecords(e->parsed.file) : vellix::cli::planFileRecords(e->parsed.file);
    e->loaded = e->parsed.ok();
    e->input.clear();
    e->input.shrink_to_fit();
    return static_cast<std::uint32_t>(e->parsed.errors.size());
}

// The check's outcome: errors with their lines, or what will be sent.
VX_EXPORT const char* vx_file_json(Engine* e) {
    e->out.clear();
    vellix::web::writeFile(e->out, *e);
    return e->out.str().c_str();
}

// One planned record: the line it came from, its text, its data bytes.
VX_EXPORT const char* vx_record_json(Engine* e, std::uint32_t index) {
    e->out.clear();
    if (!e->loaded || index >= e->plan.records.size()) {
        e->out.null();
    } else {
        const vellix::cli::HexRecord& r = e->plan.records[index];
        e->out.beginObject()
            .field("line", r.line)
            .field("text", vellix::cli::recordText(r))
            .key("bytes").value(static_cast<std::uint64_t>(vellix::cli::imageBytes(r)))
            .field("madeUp", r.madeUp)
            .endObject();
    }
    return e->out.str().c_str();
}
