// The strict JSON reader and the exact writers that every JSON file of the program uses,
// and the binding layer through which each record declares its fields once.
//
// A record declares its fields in declaration order with a visitor function found by ADL:
//
//   template <class V> void visit_fields(V& v, Adjust& a) {
//       v.required("min", a.min);
//       v.required("max", a.max);
//       v("contrast", a.contrast);      // missing: keeps the value of a default-made record
//   }
//
// Types with a JSON form of their own (a variant such as a tree node) provide, next to the type:
//   qm::Status read_json(const qm::json::Value&, T&);
//   void write_json(qm::json::Writer&, const T&);
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace qm::json {

struct Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

// A number as the text held it: non-negative integers, negative integers, and everything else
// (fractions, exponents, integers too large for 64 bits).
struct Number {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0;
    bool integral = true;  // written without fraction or exponent
    float f = 0;           // an integer too long for 64 bits, rounded once straight to 32 bits
    bool integer_lexeme() const { return integral; }
};

struct Value {
    std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v;

    bool is_null() const { return v.index() == 0; }
    const bool* boolean() const { return std::get_if<bool>(&v); }
    const Number* number() const { return std::get_if<Number>(&v); }
    const std::string* string() const { return std::get_if<std::string>(&v); }
    const Array* array() const { return std::get_if<Array>(&v); }
    const Object* object() const { return std::get_if<Object>(&v); }
    // The member of an object with this key, or nullptr.
    const Value* find(std::string_view key) const;
};

struct Member {
    std::string key;
    Value value;
};

inline constexpr int max_depth = 128;

// Strict parse: no byte-order mark, whitespace only space/tab/LF/CR, valid UTF-8, nothing after
// the value, at most 128 open containers, a repeated key fails.
Result<Value> parse(std::string_view text);

// Number text in the program's notation: shortest round-trip digits, a whole value keeps one
// decimal, plain for 1e-6 <= |x| < 1e13, else exponent notation with a signed exponent.
std::string format_f32(float x);
std::string format_f64(double x);

class Writer {
public:
    explicit Writer(bool pretty) : pretty_(pretty) {}
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);
    void null();
    void boolean(bool b);
    void u64(uint64_t n);
    void i64(int64_t n);
    void f32(float x);   // non-finite: null
    void f64(double x);  // non-finite: null
    void string(std::string_view s);
    // A value already written as JSON text (compact form only).
    void raw(std::string_view json_text);
    std::string take() { return std::move(out_); }
    bool pretty() const { return pretty_; }

private:
    void before_value();
    void newline();
    bool pretty_;
    std::string out_;
    struct Level {
        bool is_object;
        int count;
    };
    std::vector<Level> levels_;
    bool after_key_ = false;
};

void write_escaped(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------------------------
// Binding layer.

namespace detail {
struct ProbeVisitor {
    template <class T>
    void operator()(const char*, T&) {}
    template <class T>
    void required(const char*, T&) {}
};
template <class T>
concept Record = requires(ProbeVisitor& p, T& t) { visit_fields(p, t); };
template <class T>
concept Custom = requires(const Value& v, T& t, Writer& w) {
    { read_json(v, t) } -> std::same_as<Status>;
    write_json(w, static_cast<const T&>(t));
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
template <class T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};

Err type_error(const char* what);
Status read_u64(const Value& v, uint64_t max, uint64_t& out);
Status read_i64(const Value& v, int64_t& out);
Status read_f32(const Value& v, float& out);
Status read_f64(const Value& v, double& out);
}  // namespace detail

template <class T>
Status bind(const Value& v, T& out);

namespace detail {

// Reads a record from an object (any order, unknown keys skipped) or from an array of its
// field values in declaration order.
class ReadVisitor {
public:
    explicit ReadVisitor(const Value& src) : obj_(src.object()), arr_(src.array()) {}

    template <class T>
    void operator()(const char* name, T& field) {
        take(name, field, false);
    }
    template <class T>
    void required(const char* name, T& field) {
        take(name, field, true);
    }

    Status finish(std::size_t) const;
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    std::size_t fields_seen() const { return index_; }

private:
    const Value* lookup(const char* name);

    template <class T>
    void take(const char* name, T& field, bool needed) {
        std::size_t at = index_++;
        if (failed()) return;
        const Value* v = nullptr;
        if (arr_) {
            if (at < arr_->size()) v = &(*arr_)[at];
        } else {
            v = lookup(name);
        }
        if (!v) {
            if (needed) error_ = std::string("The required field \"") + name + "\" is missing.";
            return;
        }
        Status s = json::bind(*v, field);
        if (!s) error_ = s.error();
    }

    const Object* obj_;
    const Array* arr_;
    std::size_t index_ = 0;
    std::size_t cursor_ = 0;
    std::string error_;
};

template <class T>
Status read_record(const Value& v, T& out) {
    if (!v.object() && !v.array()) return type_error("a record");
    ReadVisitor rv(v);
    visit_fields(rv, out);
    if (rv.failed()) return Err{rv.error()};
    if (v.array() && v.array()->size() > rv.fields_seen())
        return Err{"A record holds more values than it has fields."};
    return ok_status();
}

// Writes the value; `def` is the same field of a default-made record, used in place of a NaN.
template <class T>
void write_value(Writer& w, const T& value, const T& def);

template <class R>
class WriteVisitor {
public:
    WriteVisitor(Writer& w, const R& rec, const R& def) : w_(w), rec_(rec), def_(def) {}
    template <class T>
    void operator()(const char* name, T& field) {
        put(name, field);
    }
    template <class T>
    void required(const char* name, T& field) {
        put(name, field);
    }

private:
    template <class T>
    void put(const char* name, const T& field) {
        auto offset = reinterpret_cast<const char*>(&field) - reinterpret_cast<const char*>(&rec_);
        const T& def = *reinterpret_cast<const T*>(reinterpret_cast<const char*>(&def_) + offset);
        w_.key(name);
        write_value(w_, field, def);
    }
    Writer& w_;
    const R& rec_;
    const R& def_;
};

template <class T>
void write_value(Writer& w, const T& value, const T& def) {
    if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (std::is_same_v<T, float>) {
        // A plain number must stay readable: the reader refuses null here.
        if (std::isnan(value))
            w.f32(std::isnan(def) ? 0.0f : def);
        else if (std::isinf(value))
            w.f32(value > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max());
        else
            w.f32(value);
    } else if constexpr (std::is_same_v<T, double>) {
        if (std::isnan(value))
            w.f64(std::isnan(def) ? 0.0 : def);
        else if (std::isinf(value))
            w.f64(value > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max());
        else
            w.f64(value);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        w.u64(value);
    } else if constexpr (std::is_integral_v<T>) {
        w.i64(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.string(value);
    } else if constexpr (is_optional<T>::value) {
        using E = typename T::value_type;
        if (!value) {
            w.null();
        } else if constexpr (std::is_floating_point_v<E>) {
            if (std::isfinite(*value))
                write_value(w, *value, *value);
            else
                w.null();
        } else {
            E d{};
            write_value(w, *value, d);
        }
    } else if constexpr (is_vector<T>::value) {
        using E = typename T::value_type;
        static const E d{};
        w.begin_array();
        for (const auto& e : value) write_value(w, e, d);
        w.end_array();
    } else if constexpr (is_std_array<T>::value) {
        w.begin_array();
        for (std::size_t i = 0; i < value.size(); ++i) write_value(w, value[i], def[i]);
        w.end_array();
    } else if constexpr (Custom<T>) {
        write_json(w, value);
    } else if constexpr (Record<T>) {
        w.begin_object();
        WriteVisitor<T> wv(w, value, def);
        visit_fields(wv, const_cast<T&>(value));
        w.end_object();
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
}

}  // namespace detail

template <class T>
Status bind(const Value& v, T& out) {
    using namespace detail;
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.boolean()) return type_error("true or false");
        out = *v.boolean();
        return ok_status();
    } else if constexpr (std::is_same_v<T, float>) {
        return read_f32(v, out);
    } else if constexpr (std::is_same_v<T, double>) {
        return read_f64(v, out);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        uint64_t n = 0;
        Status s = read_u64(v, std::numeric_limits<T>::max(), n);
        if (s) out = static_cast<T>(n);
        return s;
    } else if constexpr (std::is_integral_v<T>) {
        int64_t n = 0;
        Status s = read_i64(v, n);
        if (!s) return s;
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
            return type_error("a smaller number");
        out = static_cast<T>(n);
        return ok_status();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.string()) return type_error("text");
        out = *v.string();
        return ok_status();
    } else if constexpr (is_optional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return ok_status();
        }
        typename T::value_type inner{};
        Status s = json::bind(v, inner);
        if (s) out = std::move(inner);
        return s;
    } else if constexpr (is_vector<T>::value) {
        const Array* a = v.array();
        if (!a) return type_error("a list");
        T list;
        list.reserve(a->size());
        for (const Value& e : *a) {
            typename T::value_type item{};
            Status s = json::bind(e, item);
            if (!s) return s;
            list.push_back(std::move(item));
        }
        out = std::move(list);
        return ok_status();
    } else if constexpr (is_std_array<T>::value) {
        const Array* a = v.array();
        if (!a || a->size() != out.size()) return type_error("a list of fixed length");
        for (std::size_t i = 0; i < out.size(); ++i) {
            Status s = json::bind((*a)[i], out[i]);
            if (!s) return s;
        }
        return ok_status();
    } else if constexpr (Custom<T>) {
        return read_json(v, out);
    } else if constexpr (Record<T>) {
        return read_record(v, out);
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
}

// Parses and binds in one step. The record starts as a default-made T.
template <class T>
Result<T> read(std::string_view text) {
    Result<Value> v = parse(text);
    if (!v) return Err{v.error()};
    T out{};
    Status s = json::bind(*v, out);
    if (!s) return Err{s.error()};
    return out;
}

template <class T>
void write(Writer& w, const T& value) {
    static const T def{};
    detail::write_value(w, value, def);
}

// Two-space indented text, no final line break.
template <class T>
std::string write_pretty(const T& value) {
    Writer w(true);
    write(w, value);
    return w.take();
}

template <class T>
std::string write_compact(const T& value) {
    Writer w(false);
    write(w, value);
    return w.take();
}

}  // namespace qm::json
