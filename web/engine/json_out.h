// A small JSON writer for the page's binding: objects, arrays, numbers,
// strings and booleans, enough to hand the engine's records to JavaScript.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vellix::web {

// Builds JSON by appending to one string as the calls arrive, with no tree behind it. separate()
// runs before each key, value and opening bracket, and two flags tell it whether a comma is due.
// The caller keeps the brackets paired and follows each key with one value.
class JsonOut {
public:
    JsonOut& beginObject() { return open('{'); }
    JsonOut& endObject() { return close('}'); }
    JsonOut& beginArray() { return open('['); }
    JsonOut& endArray() { return close(']'); }

    JsonOut& key(std::string_view name) {
        separate();
        quoted(name);
        text_ += ':';
        afterKey_ = true;
        return *this;
    }
    JsonOut& value(std::string_view s) {
        separate();
        quoted(s);
        return *this;
    }
    // Without this overload a string literal would convert to bool and print as true.
    JsonOut& value(const char* s) { return value(std::string_view(s)); }
    JsonOut& value(bool b) {
        separate();
        text_ += b ? "true" : "false";
        return *this;
    }
    // Every number the binding hands over fits in 53 bits.
    JsonOut& value(std::uint64_t n) {
        separate();
        text_ += std::to_string(n);
        return *this;
    }
    JsonOut& value(std::uint32_t n) { return value(std::uint64_t{n}); }
    JsonOut& value(int n) {
        separate();
        text_ += std::to_string(n);
        return *this;
    }
    JsonOut& null() {
        separate();
        text_ += "null";
        return *this;
    }
    template <class T>
    JsonOut& field(std::string_view name, T v) {
        return key(name).value(v);
    }

    // A pointer taken from this string holds only until the next append or clear().
    const std::string& str() const { return text_; }
    void clear() {
        text_.clear();
        // A finished document leaves this false, which would start the next one with a comma.
        first_ = true;
        afterKey_ = false;
    }

private:
    JsonOut& open(char c) {
        separate();
        text_ += c;
        first_ = true;
        return *this;
    }
    JsonOut& close(char c) {
        text_ += c;
        // The closed container is now an element of its parent, so one flag serves every depth: in
        // [[1],2] the inner bracket leaves it false and 2 gets its comma.
        first_ = false;
        return *this;
    }
    void separate() {
        // The comma, if due, already went in before the key.
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        if (!first_) text_ += ',';
        first_ = false;
    }
    // Text passes through as UTF-8; the page's decoder shows any invalid
    // byte as U+FFFD.
    void quoted(std::string_view s) {
        text_ += '"';
        for (const char ch : s) {
            // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the
            // control character test below.
            const auto c = static_cast<unsigned char>(ch);
            if (c == '"' || c == '\\') {
                text_ += '\\';
                text_ += ch;
            } else if (c < 0x20 || c == 0x7F) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04X", c);
                text_ += esc;
            } else {
                text_ += ch;
            }
        }
        text_ += '"';
    }

    std::string text_;
    bool first_ = true;
    bool afterKey_ = false;
};

}  // namespace vellix::web
