// The JSON reader and the number writers seen from outside, for json_differential.py.
//   json_probe docs      stdin: documents, each a 4-byte little-endian length and its bytes;
//                        stdout: a line each, "ERR" or "OK " and the value in a plain form
//   json_probe numbers   stdin: lines "d <16 hex digits>" or "f <8 hex digits>" (the bits);
//                        stdout: a line each, the writer's text and the bits the reader reads back
// The plain form: n t f, i<whole number>; d<bits of the double>; s<hex of the bytes>; [..] {..}.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "base/json.h"

namespace {

using namespace qm::json;
using qm::Result;

void hex(std::string& out, std::string_view bytes) {
    static const char d[] = "0123456789abcdef";
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
}

void plain(std::string& out, const Value& v) {
    char buf[40];
    if (v.is_null()) out += 'n';
    if (const bool* b = v.boolean()) out += *b ? 't' : 'f';
    if (const Number* n = v.number()) {
        if (n->kind == Number::Kind::Unsigned)
            std::snprintf(buf, sizeof buf, "i%" PRIu64 ";", n->u);
        else if (n->kind == Number::Kind::Signed)
            std::snprintf(buf, sizeof buf, "i%" PRId64 ";", n->i);
        else {
            uint64_t bits = 0;
            std::memcpy(&bits, &n->d, 8);
            std::snprintf(buf, sizeof buf, "d%016" PRIx64 ";", bits);
        }
        out += buf;
    }
    if (const std::string* s = v.string()) {
        out += 's';
        hex(out, *s);
        out += ';';
    }
    if (const Array* a = v.array()) {
        out += '[';
        for (const Value& e : *a) plain(out, e);
        out += ']';
    }
    if (const Object* o = v.object()) {
        out += '{';
        for (const Member& m : *o) {
            out += 's';
            hex(out, m.key);
            out += ';';
            plain(out, m.value);
        }
        out += '}';
    }
}

int docs() {
    std::string out;
    for (;;) {
        unsigned char len[4];
        if (std::fread(len, 1, 4, stdin) != 4) break;
        std::size_t n = len[0] | len[1] << 8 | len[2] << 16 | std::size_t(len[3]) << 24;
        std::string text(n, '\0');
        if (n && std::fread(text.data(), 1, n, stdin) != n) return 1;
        Result<Value> v = parse(text);
        out.clear();
        if (v) {
            out = "OK ";
            plain(out, *v);
        } else {
            out = "ERR";
        }
        out += '\n';
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return 0;
}

int numbers() {
    std::string line;
    while (std::getline(std::cin, line)) {
        uint64_t bits = std::strtoull(line.c_str() + 2, nullptr, 16);
        std::string text;
        uint64_t back = 0;
        if (line[0] == 'd') {
            double x;
            std::memcpy(&x, &bits, 8);
            text = format_f64(x);
            Result<Value> v = parse(text);
            double y = 0;
            if (v && detail::read_f64(*v, y)) std::memcpy(&back, &y, 8);
        } else {
            uint32_t b32 = static_cast<uint32_t>(bits);
            float x;
            std::memcpy(&x, &b32, 4);
            text = format_f32(x);
            Result<Value> v = parse(text);
            float y = 0;
            uint32_t yb = 0;
            if (v && detail::read_f32(*v, y)) std::memcpy(&yb, &y, 4);
            back = yb;
        }
        std::printf("%s %" PRIx64 "\n", text.c_str(), back);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "docs") return docs();
    if (mode == "numbers") return numbers();
    std::fprintf(stderr, "usage: json_probe docs|numbers\n");
    return 2;
}
