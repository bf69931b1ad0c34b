// The strict JSON reader (nlohmann's tokenizer under our own rules) and the exact writers.
#include "json.h"

#include <charconv>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace qm::json {

// The tokenizer reports integers beyond 64 bits as floats, so the text has to decide:
// 18446744073709551616 counts as an integer here, 1e3 does not.
bool Number::integer_lexeme() const {
    if (kind != Kind::Float) return true;
    return lexeme.find_first_of(".eE") == std::string::npos;
}

// Gives null both for a missing key and for a value that is not an object. The pointer leads into
// this value and lasts only as long as the member stays in place.
const Value* Value::find(std::string_view key) const {
    const Object* o = object();
    if (!o) return nullptr;
    for (const Member& m : *o)
        if (m.key == key) return &m.value;
    return nullptr;
}

namespace {

// Builds our value tree from the tokenizer's events, refusing what the program's files forbid.
class Builder : public nlohmann::json_sax<nlohmann::json> {
public:
    Value root;
    // The first refusal's message; later ones do not replace it.
    std::string error;

    bool null() override { return put(Value{nullptr}); }
    bool boolean(bool b) override { return put(Value{b}); }
    bool number_integer(number_integer_t n) override {
        Number x;
        // The tokenizer sends negative integers here and the others to number_unsigned, so the
        // kind also tells the sign.
        x.kind = Number::Kind::Signed;
        x.i = n;
        x.d = static_cast<double>(n);
        return put(Value{std::move(x)});
    }
    bool number_unsigned(number_unsigned_t n) override {
        Number x;
        x.kind = Number::Kind::Unsigned;
        x.u = n;
        x.d = static_cast<double>(n);
        return put(Value{std::move(x)});
    }
    bool number_float(number_float_t d, const string_t& lexeme) override {
        Number x;
        x.kind = Number::Kind::Float;
        x.d = d;
        // The text is kept because d is already rounded to 64 bits; read_f32 needs the original
        // digits of long integers.
        x.lexeme = lexeme;
        return put(Value{std::move(x)});
    }
    bool string(string_t& s) override { return put(Value{std::move(s)}); }
    bool binary(binary_t&) override { return fail("Binary values are not JSON."); }

    bool start_object(std::size_t) override { return open(Value{Object{}}); }
    bool start_array(std::size_t) override { return open(Value{Array{}}); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        // The tokenizer reports keys only inside an object, so a level is open and holds an
        // Object.
        Level& top = levels_.back();
        Object& o = std::get<Object>(top.value->v);
        if (top.keys) {
            if (!top.keys->insert(k).second) return repeated(k);
        } else {
            for (const Member& m : o)
                if (m.key == k) return repeated(k);
            // Small objects are scanned directly. When the 17th key arrives, the 16 stored ones
            // and the new one go into a set, so large objects avoid quadratic work. The new key
            // must be added by hand because its member is stored only once its value comes.
            if (o.size() >= 16) {
                top.keys = std::make_unique<std::unordered_set<std::string>>();
                for (const Member& m : o) top.keys->insert(m.key);
                top.keys->insert(k);
            }
        }
        // Waits here until place() joins it with its value; the set took a copy before this move.
        pending_key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        if (error.empty()) error = "The text is not valid JSON.";
        return false;
    }

private:
    struct Level {
        // Points into the parent's storage. It stays valid because only the innermost open
        // container grows, so a parent cannot reallocate while a child is open.
        Value* value;
        std::unique_ptr<std::unordered_set<std::string>> keys;
    };

    // Returning false from an event is what makes the tokenizer stop.
    bool fail(const char* why) {
        if (error.empty()) error = why;
        return false;
    }
    bool repeated(const std::string&) { return fail("A key is given twice."); }

    // Places a finished value in its parent and gives its address there.
    Value* place(Value&& v) {
        if (levels_.empty()) {
            root = std::move(v);
            return &root;
        }
        Value* parent = levels_.back().value;
        if (Array* a = std::get_if<Array>(&parent->v)) {
            a->push_back(std::move(v));
            return &a->back();
        }
        Object& o = std::get<Object>(parent->v);
        o.push_back(Member{std::move(pending_key_), std::move(v)});
        return &o.back().value;
    }
    bool put(Value&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Value&& v) {
        // Checked before placing, so at most max_depth containers are open at once, and the
        // program's recursion over the tree stays bounded as well.
        if (levels_.size() >= static_cast<std::size_t>(max_depth))
            return fail("The text nests too deeply.");
        // Placed while still empty, so that the children are added at its final address and need
        // no move when it closes.
        Value* at = place(std::move(v));
        levels_.push_back(Level{at, nullptr});
        return true;
    }
    bool close() {
        levels_.pop_back();
        return true;
    }

    std::vector<Level> levels_;
    std::string pending_key_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
    // Refused here because the tokenizer would silently skip the mark.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return Err{"The text starts with a byte-order mark."};
    Builder b;
    bool ok = false;
    try {
        // Strict mode also refuses anything but white space after the value.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) return Err{b.error.empty() ? std::string("The text is not valid JSON.") : b.error};
    // The move avoids copying the whole tree; the builder is not used again.
    return std::move(b.root);
}

// ---------------------------------------------------------------------------------------------
// Numbers.

namespace {

// Lays out shortest digits and a decimal exponent (value = d.ddd x 10^exp) in our notation.
std::string lay_out(bool negative, std::string_view digits, int exp) {
    // Exponents from -6 to 12 are written plainly, others with an e. Digits "15" give 1500.0 for
    // exp 3, 0.0015 for exp -3 and 1.5e+20 for exp 20; "12345" with exp 1 gives 12.345. Needs at
    // least one digit.
    std::string out;
    if (negative) out += '-';
    if (exp >= -6 && exp < 13) {
        if (exp >= 0) {
            std::size_t whole = static_cast<std::size_t>(exp) + 1;
            if (digits.size() <= whole) {
                out.append(digits);
                out.append(whole - digits.size(), '0');
                // Keeps a whole-valued float recognisable as a float when read back.
                out += ".0";
            } else {
                out.append(digits.substr(0, whole));
                out += '.';
                out.append(digits.substr(whole));
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out.append(digits);
        }
    } else {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits.substr(1));
        }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        out += std::to_string(exp < 0 ? -exp : exp);
    }
    return out;
}

template <class F>
std::string format_float(F x) {
    // Expects a finite x, as the digit handling below relies on an exponent being present. Zero is
    // settled first, with its sign kept.
    if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back to the same value of
    // type F.
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    bool negative = false;
    if (!s.empty() && s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    std::size_t e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // The exponent has a sign and at least two digits, such as "-05"; atoi takes both. The copy
    // supplies the terminating zero that a view lacks.
    int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
    return lay_out(negative, digits, exp);
}

}  // namespace

// Must not widen to double first: 0.1f would then come out as 0.10000000149011612 instead of 0.1.
std::string format_f32(float x) { return format_float(x); }
std::string format_f64(double x) { return format_float(x); }

// ---------------------------------------------------------------------------------------------
// Writer.

void write_escaped(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        // As a signed char, a UTF-8 byte would be negative, pass the test below 0x20 and index
        // outside hex.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void Writer::newline() {
    if (!pretty_) return;
    out_ += '\n';
    // Two spaces for each open level, so the closing calls pop their level first to line up with
    // the opening line.
    out_.append(levels_.size() * 2, ' ');
}

// Every value goes through here before it is written. After a key the comma and line break are
// already out, so only the flag is cleared; at the top level nothing is needed.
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

// Needs an open object. The member is counted here rather than at its value, which before_value()
// then leaves uncounted.
void Writer::key(std::string_view k) {
    Level& top = levels_.back();
    if (top.count > 0) out_ += ',';
    ++top.count;
    newline();
    write_escaped(out_, k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::begin_object() {
    // Must run before the push, so that the object counts as an item of its parent and not of
    // itself.
    before_value();
    out_ += '{';
    levels_.push_back(Level{true, 0});
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    levels_.push_back(Level{false, 0});
}

void Writer::end_object() {
    int count = levels_.back().count;
    levels_.pop_back();
    // An empty object stays on one line as {}.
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
    out_ += std::to_string(n);
}
void Writer::i64(int64_t n) {
    before_value();
    out_ += std::to_string(n);
}
void Writer::f32(float x) {
    before_value();
    // JSON has no notation for NaN or the infinities, so they become null.
    out_ += std::isfinite(x) ? format_f32(x) : "null";
}
void Writer::f64(double x) {
    before_value();
    out_ += std::isfinite(x) ? format_f64(x) : "null";
}
void Writer::string(std::string_view s) {
    before_value();
    write_escaped(out_, s);
}
// The text goes in unchecked and without new indentation; the caller must pass exactly one
// complete JSON value.
void Writer::raw(std::string_view json_text) {
    before_value();
    out_ += json_text;
}

// ---------------------------------------------------------------------------------------------
// Binding helpers.

namespace detail {

// `what` completes the sentence and brings its own article, as in "A value is not a number."
Err type_error(const char* what) { return Err{std::string("A value is not ") + what + "."}; }

// Judges by how the number was written: -1 and 5.0 are both refused. On failure out is left
// untouched.
Status read_u64(const Value& v, uint64_t max, uint64_t& out) {
    const Number* n = v.number();
    if (!n || n->kind != Number::Kind::Unsigned) return type_error("a whole number of zero or more");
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
    // Non-negative integers arrive as Unsigned, so they must fit below 2^63: 9223372036854775807
    // passes, 9223372036854775808 is refused.
    if (n->kind == Number::Kind::Unsigned && n->u <= static_cast<uint64_t>(INT64_MAX)) {
        out = static_cast<int64_t>(n->u);
        return ok_status();
    }
    return type_error("a whole number in range");
}

// Takes every kind of number, so a file may say 2 where 2.0 is meant.
Status read_f32(const Value& v, float& out) {
    const Number* n = v.number();
    if (!n) return type_error("a number");
    switch (n->kind) {
        case Number::Kind::Unsigned: out = static_cast<float>(n->u); break;
        case Number::Kind::Signed: out = static_cast<float>(n->i); break;
        case Number::Kind::Float:
            // An integer too long for 64 bits still rounds once, straight to 32 bits.
            out = n->integer_lexeme() ? std::strtof(n->lexeme.c_str(), nullptr) : static_cast<float>(n->d);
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

// A miss leaves the cursor where it was: with fields a, b, c and a file holding a and c, b is
// searched for in vain and c is still found at the cursor. A member out of order moves the cursor
// to the one after it.
const Value* ReadVisitor::lookup(const char* name) {
    if (!obj_) return nullptr;
    const Object& o = *obj_;
    std::string_view key(name);
    // Files are written in declaration order, so the next member is usually the one.
    if (cursor_ < o.size() && o[cursor_].key == key) return &o[cursor_++].value;
    for (std::size_t i = 0; i < o.size(); ++i)
        if (o[i].key == key) {
            cursor_ = i + 1;
            return &o[i].value;
        }
    return nullptr;
}

// Reports only an error recorded earlier; members that no lookup asked for are not refused here.
Status ReadVisitor::finish(std::size_t) const {
    if (failed()) return Err{error_};
    return ok_status();
}

}  // namespace detail

}  // namespace qm::json
