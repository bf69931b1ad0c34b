// Fuzz entry for the strict JSON reader and the number writers: accepted text, written back
// through the writer, reads as the same value and writes the same bytes again; every number's
// text in the program's notation reads back as the same double and float.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/json.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qm::json;
using qm::Result;

void put(Writer& w, const Value& v) {
    switch (v.v.index()) {
        case 0: w.null(); break;
        case 1: w.boolean(*v.boolean()); break;
        case 2: {
            const Number& n = *v.number();
            if (n.kind == Number::Kind::Unsigned)
                w.u64(n.u);
            else if (n.kind == Number::Kind::Signed)
                w.i64(n.i);
            else
                w.f64(n.d);
            break;
        }
        case 3: w.string(*v.string()); break;
        case 4:
            w.begin_array();
            for (const Value& e : *v.array()) put(w, e);
            w.end_array();
            break;
        case 5:
            w.begin_object();
            for (const Member& m : *v.object()) {
                w.key(m.key);
                put(w, m.value);
            }
            w.end_object();
            break;
    }
}

std::string text_of(const Value& v, bool pretty) {
    Writer w(pretty);
    put(w, v);
    return w.take();
}

// A whole number's value ("-0" is the same zero as "0").
__int128 whole(const Number& n) { return n.kind == Number::Kind::Signed ? __int128(n.i) : __int128(n.u); }

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// b is a read back from the writing of a: the same, but a number too large for a double is null.
bool same(const Value& a, const Value& b) {
    if (const Number* n = a.number()) {
        if (n->kind == Number::Kind::Float && !std::isfinite(n->d)) return b.is_null();
        const Number* m = b.number();
        if (!m) return false;
        if (n->kind != Number::Kind::Float) return m->kind != Number::Kind::Float && whole(*m) == whole(*n);
        return m->kind == Number::Kind::Float && same_bits(m->d, n->d);
    }
    if (a.v.index() != b.v.index()) return false;
    if (const Array* x = a.array()) {
        const Array& y = *b.array();
        if (x->size() != y.size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i)
            if (!same((*x)[i], y[i])) return false;
        return true;
    }
    if (const Object* x = a.object()) {
        const Object& y = *b.object();
        if (x->size() != y.size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i)
            if ((*x)[i].key != y[i].key || !same((*x)[i].value, y[i].value)) return false;
        return true;
    }
    if (a.boolean()) return *a.boolean() == *b.boolean();
    if (a.string()) return *a.string() == *b.string();
    return true;  // null
}

// The notation's text of every finite number reads back exactly.
void check_numbers(const Value& v) {
    if (const Number* n = v.number()) {
        if (!std::isfinite(n->d)) return;
        std::string t = format_f64(n->d);
        Result<Value> back = parse(t);
        QM_FUZZ_CHECK(back && back->number() && back->number()->kind == Number::Kind::Float);
        QM_FUZZ_CHECK(same_bits(back->number()->d, n->d));
        float f = 0;
        QM_FUZZ_CHECK(detail::read_f32(v, f));
        if (std::isfinite(f)) {
            Result<Value> fb = parse(format_f32(f));
            float g = 1;
            QM_FUZZ_CHECK(fb && detail::read_f32(*fb, g));
            QM_FUZZ_CHECK(std::memcmp(&f, &g, sizeof f) == 0);
        }
        return;
    }
    if (const Array* a = v.array())
        for (const Value& e : *a) check_numbers(e);
    if (const Object* o = v.object())
        for (const Member& m : *o) check_numbers(m.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = qm::fuzz::bytes_of(data, size);
    Result<Value> v = parse(text);
    if (!v) {
        QM_FUZZ_CHECK(!v.error().empty());
        return 0;
    }
    for (bool pretty : {false, true}) {
        std::string first = text_of(*v, pretty);
        Result<Value> again = parse(first);
        QM_FUZZ_CHECK(again);
        QM_FUZZ_CHECK(same(*v, *again));
        QM_FUZZ_CHECK(text_of(*again, pretty) == first);
    }
    check_numbers(*v);
    return 0;
}
