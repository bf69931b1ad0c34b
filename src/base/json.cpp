// The strict JSON reader and the exact writers.
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <unordered_set>


namespace qm::json {

// Reads strict JSON text into a tree of Values and writes values back as text. parse hands the
// text to a Reader, whose value() picks a method by the first character; object and array call
// value() again one level deeper, and they share the cursor p_. A failing method returns false up
// the chain, and run() turns the stored reason into an Err. Writer keeps a stack of open levels to
// place commas and line breaks. The detail functions convert parsed Values to plain C++ types, and
// find searches an object's members in order.
const Value* Value::find(std::string_view key) const {
    const Object* o = object();
    if (!o) return nullptr;
    for (const Member& m : *o)
        if (m.key == key) return &m.value;
    return nullptr;
}

namespace {

// A strict recursive-descent reader: the program's files allow less than JSON's usual readers
// accept (no byte-order mark, no repeated keys, bounded nesting), and it must be fast enough for
// an edit.json of hundreds of lights.
class Reader {
public:
    // Keeps bare pointers into the text, so the text must outlive the Reader. The Values hold
    // copies of their strings and do not depend on it.
    explicit Reader(std::string_view t) : p_(t.data()), end_(t.data() + t.size()) {}

    Result<Value> run() {
        Value v;
        skip_ws();
        if (!value(v, 0)) return fail();
        skip_ws();
        // One text holds one value: "1 2" parses the 1 and then fails here.
        if (p_ != end_) {
            if (error_.empty()) error_ = "The text goes on after its value.";
            return fail();
        }
        return v;
    }

private:
    Err fail() { return Err{error_.empty() ? std::string("The text is not valid JSON.") : error_}; }
    bool bad(const char* why) {
        // The first reason stays, so the innermost method that saw the problem names it and
        // callers can simply return false.
        if (error_.empty()) error_ = why;
        return false;
    }

    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool literal(const char* word, std::size_t n) {
        // The length is compared first, so memcmp cannot read past the end when the text stops at
        // "tr".
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return bad("The text is not valid JSON.");
        p_ += n;
        return true;
    }

    // Expects p_ on the first character of the value, with white space already skipped. Only
    // objects and arrays raise the depth, so the top value may hold max_depth containers inside
    // one another, itself included.
    bool value(Value& out, int depth) {
        if (p_ == end_) return bad("The text ends too early.");
        switch (*p_) {
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            // The string is made inside out and filled in place, which saves a move.
            case '"': return string(out.v.emplace<std::string>());
            case 't': out.v = true; return literal("true", 4);
            case 'f': out.v = false; return literal("false", 5);
            case 'n': out.v = nullptr; return literal("null", 4);
            default: return number(out);
        }
    }

    // Serves only to rule keys out. Equal keys give equal hashes, so no repeat is missed, and two
    // different keys with one hash cost just a text comparison.
    static uint64_t key_hash(const std::string& k) {
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : k) h = (h ^ c) * 1099511628211ull;
        return h;
    }

    // Members and hashes of the objects being read, one scratch list per depth, reused.
    struct Scratch {
        // members[i] and hashes[i] belong together. While a new key is being checked, hashes is
        // one entry shorter.
        std::vector<Member> members;
        std::vector<uint64_t> hashes;
    };

    bool object(Value& out, int depth) {
        if (depth > max_depth) return bad("The text nests too deeply.");
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            out.v = Object{};
            return true;
        }
        // Growing this vector moves the Scratch structs, so a Scratch reference must not be kept
        // across a call that can read a deeper object.
        if (scratch_.size() <= static_cast<std::size_t>(depth)) scratch_.resize(static_cast<std::size_t>(depth) + 1);
        // This object's members start at base; both lists are cut back to it at the end, leaving
        // the depth ready for the next object.
        std::size_t base = scratch_[depth].members.size();
        for (;;) {
            // A comma leads back here, where a key is required, so {"a":1,} fails with a missing
            // key.
            skip_ws();
            if (p_ == end_ || *p_ != '"') return bad("An object key is missing.");
            Scratch& sc = scratch_[depth];
            sc.members.emplace_back();
            Member& m = sc.members.back();
            if (!string(m.key)) return false;
            uint64_t h = key_hash(m.key);
            // Repeats: compare hashes first, the text only when they match. Large objects are
            // checked once they are whole, so a crafted answer cannot make this quadratic.
            if (sc.members.size() - base <= 64)
                for (std::size_t i = base; i + 1 < sc.members.size(); ++i)
                    if (sc.hashes[i] == h && sc.members[i].key == m.key) return bad("A key is given twice.");
            sc.hashes.push_back(h);
            skip_ws();
            if (p_ == end_ || *p_ != ':') return bad("A colon is missing.");
            ++p_;
            skip_ws();
            // Reading the value may grow scratch_ and leave sc dangling, hence the fresh
            // scratch_[depth]. The Value passed in lives in the buffer owned by members, which
            // keeps its address when its Scratch is moved, so this reference holds.
            if (!value(scratch_[depth].members.back().value, depth)) return false;
            skip_ws();
            if (p_ == end_) return bad("The text ends too early.");
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                break;
            }
            return bad("A comma is missing.");
        }
        // Taken again, since the values read in the loop may have moved the Scratch structs.
        Scratch& sc = scratch_[depth];
        if (sc.members.size() - base > 64) {
            // Sorts indexes instead of members, so the members keep the order of the text. Equal
            // hashes end up side by side, and keys are compared only within such a run.
            std::vector<std::size_t> order(sc.members.size() - base);
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = base + i;
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sc.hashes[a] < sc.hashes[b]; });
            for (std::size_t i = 0; i < order.size(); ++i)
                for (std::size_t j = i + 1; j < order.size() && sc.hashes[order[j]] == sc.hashes[order[i]]; ++j)
                    if (sc.members[order[i]].key == sc.members[order[j]].key) return bad("A key is given twice.");
        }
        Object o;
        // The final size is known now, so the object is allocated once; the scratch lists keep
        // their capacity for the next object at this depth.
        o.reserve(sc.members.size() - base);
        for (std::size_t i = base; i < sc.members.size(); ++i) o.push_back(std::move(sc.members[i]));
        sc.members.resize(base);
        sc.hashes.resize(base);
        out.v = std::move(o);
        return true;
    }

    bool array(Value& out, int depth) {
        if (depth > max_depth) return bad("The text nests too deeply.");
        ++p_;
        Array a;
        skip_ws();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            out.v = std::move(a);
            return true;
        }
        for (;;) {
            skip_ws();
            // The element is added first and read in place. Nothing else is added to a until
            // value() returns, so the reference to a.back() holds. After a trailing comma, value()
            // meets the ] and fails.
            a.emplace_back();
            if (!value(a.back(), depth)) return false;
            skip_ws();
            if (p_ == end_) return bad("The text ends too early.");
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                break;
            }
            return bad("A comma is missing.");
        }
        out.v = std::move(a);
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool hex4(uint32_t& cp) {
        if (end_ - p_ < 4) return bad("A \\u escape is cut short.");
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex(p_[i]);
            if (h < 0) return bad("A \\u escape is not hexadecimal.");
            cp = cp * 16 + static_cast<uint32_t>(h);
        }
        // The cursor moves only after four good digits.
        p_ += 4;
        return true;
    }
    // Splits a code point into groups of six bits behind a lead byte that tells the length. For
    // example 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29. Callers must have dealt with
    // surrogates, as nothing here refuses them.
    static void put_utf8(std::string& s, uint32_t cp) {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Length of a well-formed UTF-8 sequence starting at p (not ASCII), or 0.
    std::size_t utf8_length(const unsigned char* p) const {
        std::size_t left = static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(end_) - p);
        unsigned char c = p[0];
        // The bound is tested before the byte is read, so a sequence cut off by the end of the
        // text counts as malformed.
        auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
        // C0 and C1 are left out because they could only start overlong forms of ASCII.
        if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
        if (c >= 0xE0 && c <= 0xEF) {
            if (!cont(1) || !cont(2)) return 0;
            if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
            if (c == 0xED && p[1] >= 0xA0) return 0;  // a surrogate
            return 3;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            if (!cont(1) || !cont(2) || !cont(3)) return 0;
            // Overlong too: F0 followed by less than 0x90 would encode a code point below 0x10000.
            if (c == 0xF0 && p[1] < 0x90) return 0;
            if (c == 0xF4 && p[1] >= 0x90) return 0;  // past U+10FFFF
            return 4;
        }
        // Stray continuation bytes, C0, C1 and everything from F5 up end here.
        return 0;
    }

    // Reads keys and text values alike, with p_ on the opening quote. It appends to s and never
    // clears it, so callers pass an empty string.
    bool string(std::string& s) {
        ++p_;  // the opening quote
        for (;;) {
            // Plain ASCII is gathered as a run and appended in one go; the loop stops at anything
            // that needs a closer look.
            const char* run = p_;
            while (p_ != end_) {
                unsigned char c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++p_;
            }
            s.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return bad("A text is not closed.");
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return bad("A text holds a control character.");
            if (c >= 0x80) {
                std::size_t n = utf8_length(reinterpret_cast<const unsigned char*>(p_));
                if (n == 0) return bad("The text is not valid UTF-8.");
                // A well-formed sequence is copied byte for byte, with no decoding.
                s.append(p_, n);
                p_ += n;
                continue;
            }
            // An escape.
            ++p_;
            if (p_ == end_) return bad("A text is not closed.");
            char e = *p_++;
            switch (e) {
                case '"': s += '"'; break;
                case '\\': s += '\\'; break;
                case '/': s += '/'; break;
                case 'b': s += '\b'; break;
                case 'f': s += '\f'; break;
                case 'n': s += '\n'; break;
                case 'r': s += '\r'; break;
                case 't': s += '\t'; break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    // The second half of a pair is valid only right after a first half, and the
                    // branch below consumes it there.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return bad("A text holds a lone surrogate.");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t lo = 0;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return bad("A text holds a lone surrogate.");
                        p_ += 2;
                        if (!hex4(lo)) return false;
                        if (lo < 0xDC00 || lo > 0xDFFF) return bad("A text holds a lone surrogate.");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    put_utf8(s, cp);
                    break;
                }
                default: return bad("A text holds an unknown escape.");
            }
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Checks the grammar by hand first and converts afterwards, so the conversion functions only
    // see spellings allowed here. Integers that fit 64 bits stay exact as Unsigned or Signed; the
    // rest become Float.
    bool number(Value& out) {
        const char* start = p_;
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            ++p_;
        }
        if (p_ == end_ || !digit(*p_)) return bad("The text is not valid JSON.");
        // A leading zero stands alone. In 012 the number ends after the 0, and the caller then
        // rejects the 1 that follows.
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        const char* int_end = p_;
        bool is_float = false;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !digit(*p_)) return bad("A number has no digits after its point.");
            while (p_ != end_ && digit(*p_)) ++p_;
            is_float = true;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !digit(*p_)) return bad("A number has no digits in its exponent.");
            while (p_ != end_ && digit(*p_)) ++p_;
            is_float = true;
        }
        Number n;
        if (!is_float) {
            const char* digits = start + (negative ? 1 : 0);
            uint64_t u = 0;
            auto r = std::from_chars(digits, int_end, u);
            // On overflow from_chars reports an error, and the integer goes on to the Float path
            // below.
            if (r.ec == std::errc()) {
                if (!negative) {
                    n.kind = Number::Kind::Unsigned;
                    n.u = u;
                    n.d = static_cast<double>(u);
                    out.v.emplace<Number>(n);
                    return true;
                }
                // The negative range reaches one further than the positive one, so a magnitude of
                // 2^63 is still allowed.
                if (u <= static_cast<uint64_t>(INT64_MAX) + 1) {
                    n.kind = Number::Kind::Signed;
                    // 2^63 does not fit int64_t and could not be negated after the cast, so
                    // INT64_MIN is given directly.
                    n.i = u == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(u);
                    n.d = -static_cast<double>(u);
                    out.v.emplace<Number>(n);
                    return true;
                }
            }
        }
        // A fraction or an exponent; an integer too long for 64 bits keeps its text, so that it
        // can still be rounded once, straight to 32 bits.
        n.kind = Number::Kind::Float;
        // Tells 123456789012345678901 from 1.5 although both are Float; read_f32 uses the
        // difference to choose between f and d.
        n.integral = !is_float;
        if (!is_float) n.f = std::strtof(std::string(start, p_).c_str(), nullptr);
        double d = 0;
        auto r = std::from_chars(start, p_, d);
        if (r.ec != std::errc()) d = std::strtod(std::string(start, p_).c_str(), nullptr);  // beyond range: inf or 0
        n.d = d;
        out.v.emplace<Number>(n);
        return true;
    }

    const char* p_;
    const char* end_;
    std::string error_;
    std::vector<Scratch> scratch_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
    // Tested ahead of the Reader to give a clear reason; a Reader would only call the text invalid
    // JSON.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return Err{"The text starts with a byte-order mark."};
    return Reader(text).run();
}

// ---------------------------------------------------------------------------------------------
// Numbers.

namespace {

// Lays out shortest digits and a decimal exponent (value = d.ddd x 10^exp) in our notation.
std::size_t lay_out(char* out, bool negative, const char* digits, std::size_t nd, int exp) {
    // Expects nd of at least 1 and no trailing zeros in digits. With digits 15, exp 0 gives 1.5,
    // exp 3 gives 1500.0, exp -3 gives 0.0015 and exp -7 gives 1.5e-7.
    char* o = out;
    if (negative) *o++ = '-';
    if (exp >= -6 && exp < 13) {
        if (exp >= 0) {
            std::size_t whole = static_cast<std::size_t>(exp) + 1;
            // All digits are whole ones: zeros fill up to the point, and the .0 keeps the number
            // recognisable as a float when it is read again.
            if (nd <= whole) {
                std::memcpy(o, digits, nd);
                o += nd;
                std::memset(o, '0', whole - nd);
                o += whole - nd;
                *o++ = '.';
                *o++ = '0';
            } else {
                std::memcpy(o, digits, whole);
                o += whole;
                *o++ = '.';
                std::memcpy(o, digits + whole, nd - whole);
                o += nd - whole;
            }
        } else {
            *o++ = '0';
            *o++ = '.';
            // An exponent of -3 puts two zeros between the point and the first digit.
            std::memset(o, '0', static_cast<std::size_t>(-exp - 1));
            o += -exp - 1;
            std::memcpy(o, digits, nd);
            o += nd;
        }
    } else {
        *o++ = digits[0];
        // A single digit gets no point here, so 1 with exp 13 becomes 1e+13.
        if (nd > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, nd - 1);
            o += nd - 1;
        }
        *o++ = 'e';
        *o++ = exp < 0 ? '-' : '+';
        o = std::to_chars(o, o + 8, exp < 0 ? -exp : exp).ptr;
    }
    return static_cast<std::size_t>(o - out);
}

// Writes the number into out (at least 64 bytes); its length.
template <class F>
std::size_t format_float_to(char* out, F x) {
    // Zero is handled apart, and signbit is needed because -0.0 == 0 is true and the sign would
    // otherwise be lost.
    if (x == 0) {
        const char* z = std::signbit(x) ? "-0.0" : "0.0";
        std::size_t n = std::strlen(z);
        std::memcpy(out, z, n);
        return n;
    }
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same F. A float
    // 0.1 therefore stays 0.1 and does not show the digits it would have as a double.
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const char* p = buf;
    const char* end = r.ptr;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    // Relies on x being finite, since infinity and NaN are spelled without an exponent.
    // Writer::f32 and Writer::f64 test for that before they call.
    const char* e = std::find(p, end, 'e');
    char digits[40];
    std::size_t nd = 0;
    for (const char* q = p; q < e; ++q)
        if (*q != '.') digits[nd++] = *q;
    while (nd > 1 && digits[nd - 1] == '0') --nd;
    int exp = 0;
    const char* ep = e + 1;
    // from_chars accepts a minus sign but no plus sign, so the plus is skipped. 1500 arrives as
    // 1.5e+03 and leaves as digits 15 and exp 3.
    if (ep < end && *ep == '+') ++ep;
    std::from_chars(ep, end, exp);
    return lay_out(out, negative, digits, nd, exp);
}

template <class F>
std::string format_float(F x) {
    char buf[80];
    return std::string(buf, format_float_to(buf, x));
}

}  // namespace

// x must be finite here and in format_f64; neither tests it.
std::string format_f32(float x) { return format_float(x); }
std::string format_f64(double x) { return format_float(x); }

// ---------------------------------------------------------------------------------------------
// Writer.

void write_escaped(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    const char* p = s.data();
    const char* end = p + s.size();
    // Copies runs that need no escape in one piece. Bytes from 0x80 up pass unchanged and
    // unchecked, so s should already be valid UTF-8 if the output is to be read by parse.
    while (p < end) {
        const char* run = p;
        while (p < end) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++p;
        }
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        unsigned char c = static_cast<unsigned char>(*p++);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.append(u, 6);
            }
        }
    }
    out += '"';
}

void Writer::newline() {
    if (!pretty_) return;
    out_ += '\n';
    // Two spaces for each open level. Callers must push or pop a level before or after this call
    // according to the indent they want.
    out_.append(levels_.size() * 2, ' ');
}

// Each value passes through here first. After a key, the comma and line break are already written,
// so only the flag is cleared; in an array, this writes them and counts the element; at the top
// there is nothing to separate.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& top = levels_.back();
    if (top.count > 0) out_ += ',';
    ++top.count;
    newline();
}

void Writer::key(std::string_view k) {
    // Needs an open object, as back() on an empty stack is undefined. One value must follow each
    // key. Compactly, begin_object, key a, u64 1, key b, begin_array, end_array, end_object gives
    // {"a":1,"b":[]}.
    Level& top = levels_.back();
    if (top.count > 0) out_ += ',';
    ++top.count;
    newline();
    write_escaped(out_, k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    // Pushed after before_value, which must count this object in its parent's level and not in its
    // own.
    levels_.push_back(Level{true, 0});
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    levels_.push_back(Level{false, 0});
}

void Writer::end_object() {
    int count = levels_.back().count;
    // The level goes first, so the closing brace is indented like the line that opened the object.
    // With no members there is no line break, and the result is {}.
    levels_.pop_back();
    if (count > 0) newline();
    out_ += '}';
}

void Writer::end_array() {
    int count = levels_.back().count;
    levels_.pop_back();
    if (count > 0) newline();
    out_ += ']';
}

void Writer::null() {
    before_value();
    out_ += "null";
}
void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}
void Writer::u64(uint64_t n) {
    before_value();
    // The longest 64-bit number takes 20 characters, so to_chars cannot run out of room.
    char buf[24];
    out_.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf));
}
void Writer::i64(int64_t n) {
    before_value();
    char buf[24];
    out_.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf));
}
void Writer::f32(float x) {
    before_value();
    // JSON has no spelling for infinity or NaN, so null takes their place.
    if (!std::isfinite(x)) {
        out_ += "null";
        return;
    }
    char buf[80];
    out_.append(buf, format_float_to(buf, x));
}
void Writer::f64(double x) {
    before_value();
    if (!std::isfinite(x)) {
        out_ += "null";
        return;
    }
    char buf[80];
    out_.append(buf, format_float_to(buf, x));
}
void Writer::string(std::string_view s) {
    before_value();
    write_escaped(out_, s);
}
// Inserts json_text unchanged and counts it as one value. The caller must pass exactly one
// complete JSON value; it is neither checked nor indented.
void Writer::raw(std::string_view json_text) {
    before_value();
    out_ += json_text;
}

// ---------------------------------------------------------------------------------------------
// Binding helpers.

namespace detail {

Err type_error(const char* what) { return Err{std::string("A value is not ") + what + "."}; }

Status read_u64(const Value& v, uint64_t max, uint64_t& out) {
    const Number* n = v.number();
    // The kind comes from the spelling: 1.0, 1e2 and -0 are refused although their values are
    // whole and not negative.
    if (!n || n->kind != Number::Kind::Unsigned) return type_error("a whole number of zero or more");
    // The caller sets max to suit its type: with 255, a 300 is an error and is not cut down. On
    // failure out keeps its old value.
    if (n->u > max) return type_error("a small enough whole number");
    out = n->u;
    return ok_status();
}

Status read_i64(const Value& v, int64_t& out) {
    const Number* n = v.number();
    if (!n) return type_error("a whole number");
    if (n->kind == Number::Kind::Signed) {
        out = n->i;
        return ok_status();
    }
    // The Reader marks every non-negative integer that fits as Unsigned, so ordinary positive
    // numbers arrive this way and need the check against INT64_MAX.
    if (n->kind == Number::Kind::Unsigned && n->u <= static_cast<uint64_t>(INT64_MAX)) {
        out = static_cast<int64_t>(n->u);
        return ok_status();
    }
    return type_error("a whole number in range");
}

Status read_f32(const Value& v, float& out) {
    const Number* n = v.number();
    if (!n) return type_error("a number");
    switch (n->kind) {
        // Converts from the integer and not from d, to round once. For 2^60 + 2^36 + 1, d loses
        // the final 1 and leaves a tie that rounds down to 2^60, while the direct way rounds up to
        // 2^60 + 2^37.
        case Number::Kind::Unsigned: out = static_cast<float>(n->u); break;
        case Number::Kind::Signed: out = static_cast<float>(n->i); break;
        case Number::Kind::Float:
            // An integer too long for 64 bits still rounds once, straight to 32 bits.
            out = n->integer_lexeme() ? n->f : static_cast<float>(n->d);
            break;
    }
    return ok_status();
}

Status read_f64(const Value& v, double& out) {
    const Number* n = v.number();
    if (!n) return type_error("a number");
    switch (n->kind) {
        case Number::Kind::Unsigned: out = static_cast<double>(n->u); break;
        case Number::Kind::Signed: out = static_cast<double>(n->i); break;
        case Number::Kind::Float: out = n->d; break;
    }
    return ok_status();
}

const Value* ReadVisitor::lookup(const char* name) {
    if (!obj_) return nullptr;
    const Object& o = *obj_;
    std::string_view key(name);
    // Files are written in declaration order, so the next member is usually the one.
    if (cursor_ < o.size() && o[cursor_].key == key) return &o[cursor_++].value;
    // Searches from the start, so members in any order are found. A missing name leaves cursor_
    // alone: with members a and c, asking for a, b, c still finds c at the cursor.
    for (std::size_t i = 0; i < o.size(); ++i)
        if (o[i].key == key) {
            cursor_ = i + 1;
            return &o[i].value;
        }
    return nullptr;
}

Status ReadVisitor::finish(std::size_t) const {
    // Reports an error kept while the fields were read. Members that no field asked for cause no
    // error here.
    if (failed()) return Err{error_};
    return ok_status();
}

}  // namespace detail

}  // namespace qm::json
