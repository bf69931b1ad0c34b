// Fuzz entry for every record read from JSON: the first byte picks the record, the rest is its
// text. A record its reader accepts is written by its own writer, read back the same, and
// written again to the same bytes.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "account/client.h"
#include "account/legal.h"
#include "account/tokens.h"
#include "base/json.h"
#include "browser/metadata.h"
#include "fuzz/fuzz_support.h"
#include "model/edit.h"
#include "model/edit_file.h"
#include "model/working_copy.h"
#include "model/session.h"
#include "setup/update_list.h"

namespace {

using namespace qm;

template <class T>
bool same(const T& a, const T& b);

// Compares a field of one record with the same field of the other.
template <class R>
struct SameFields {
    const R& a;
    const R& b;
    bool ok = true;
    template <class T>
    void operator()(const char*, T& field) {
        auto offset = reinterpret_cast<const char*>(&field) - reinterpret_cast<const char*>(&a);
        const T& other = *reinterpret_cast<const T*>(reinterpret_cast<const char*>(&b) + offset);
        if (!same(field, other)) ok = false;
    }
    template <class T>
    void required(const char* name, T& field) {
        (*this)(name, field);
    }
};

// b was read back from the writing of a. The writer's one documented change: a float too large
// for its type (read as infinite) is written as the largest finite one, or null where null is
// allowed.
template <class F>
bool same_float(F a, F b) {
    if (std::isinf(a)) return b == std::copysign(std::numeric_limits<F>::max(), a);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

template <class T>
bool same(const T& a, const T& b) {
    if constexpr (std::is_floating_point_v<T>) {
        return same_float(a, b);
    } else if constexpr (json::detail::is_optional<T>::value) {
        using E = typename T::value_type;
        if constexpr (std::is_floating_point_v<E>)
            if (a && !std::isfinite(*a)) return !b;
        if (bool(a) != bool(b)) return false;
        return !a || same(*a, *b);
    } else if constexpr (json::detail::is_vector<T>::value || json::detail::is_std_array<T>::value) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    } else if constexpr (std::is_same_v<T, Node>) {
        if (a.is_light() != b.is_light()) return false;
        if (a.is_light()) return a.as_light()->id == b.as_light()->id;
        return same(*a.as_group(), *b.as_group());
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string>) {
        return a == b;
    } else {
        SameFields<T> v{a, b};
        visit_fields(v, const_cast<T&>(a));
        return v.ok;
    }
}

// Reads text with the record's reader, writes with its writer, and checks the round trip.
template <class T, class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
    std::optional<T> first = read(text);
    if (!first) return;
    std::optional<std::string> written = write(*first);
    if (!written) return;  // the writer refuses this record (a path that is not UTF-8, say)
    std::optional<T> back = read(*written);
    QM_FUZZ_CHECK(back);
    QM_FUZZ_CHECK(same(*first, *back));
    std::optional<std::string> again = write(*back);
    QM_FUZZ_CHECK(again && *again == *written);
    // The writer's text is a fixed point: read and written once more, nothing changes.
    std::optional<T> third = read(*again);
    QM_FUZZ_CHECK(third && same(*back, *third));
}

template <class T>
std::optional<T> opt(Result<T> r) {
    if (!r) return std::nullopt;
    return std::move(r).value();
}

template <class T>
std::optional<T> plain_read(std::string_view t) {
    return opt(json::read<T>(t));
}

template <class T>
std::optional<std::string> pretty(const T& r) {
    return json::write_pretty(r);
}

void run(unsigned which, std::string_view text) {
    switch (which) {
        case 0:
            round_trip<Edit>(text, [](std::string_view t) { return opt(parse_edit(t)); },
                             [](const Edit& e) { return std::optional<std::string>(edit_json(e)); });
            break;
        case 1:
            round_trip<Meta>(text, [](std::string_view t) { return opt(parse_meta(t)); }, pretty<Meta>);
            break;
        case 2:
            // Paths are read through their spelling (names that are not UTF-8 come back as bytes).
            round_trip<Session>(
                text,
                [](std::string_view t) -> std::optional<Session> {
                    Session got = parse_session(t);
                    if (!json::read<Session>(t)) {
                        QM_FUZZ_CHECK(got == Session{});  // any failure: the empty session
                        return std::nullopt;
                    }
                    return got;
                },
                [](const Session& s) { return std::optional<std::string>(session_json(s)); });
            break;
        case 3: {
            Settings defaults;
            defaults.folder = "/home/someone/Pictures";
            defaults.size = 150;
            round_trip<Settings>(
                text,
                [&](std::string_view t) -> std::optional<Settings> {
                    Settings got = parse_settings(t, defaults);
                    Result<json::Value> v = json::parse(t);
                    Settings bound = defaults;
                    if (!v || !json::bind(*v, bound)) {
                        QM_FUZZ_CHECK(got == defaults);  // any failure: the defaults whole
                        return std::nullopt;
                    }
                    QM_FUZZ_CHECK(got.sort == bound.sort && got.size == bound.size && got.servers == bound.servers);
                    return got;
                },
                [](const Settings& s) { return settings_json(s); });
            break;
        }
        case 4:
            round_trip<Agreed>(text, [](std::string_view t) { return opt(read_agreed(t)); },
                               [](const Agreed& a) { return std::optional<std::string>(agreed_json(a)); });
            break;
        case 5:
            round_trip<Docs>(text, [](std::string_view t) { return opt(read_docs(t)); }, pretty<Docs>);
            break;
        case 6:
            round_trip<Info>(text, [](std::string_view t) { return opt(read_info(t)); }, pretty<Info>);
            break;
        case 7:
            round_trip<Config>(text, plain_read<Config>, pretty<Config>);
            break;
        case 8:
            round_trip<Saved>(text, [](std::string_view t) { return opt(read_saved(t)); },
                              [](const Saved& s) { return std::optional<std::string>(saved_json(s)); });
            break;
        case 9:
            round_trip<PhotoInfo>(text, [](std::string_view t) { return opt(photo_info_from_json(t)); },
                                  [](const PhotoInfo& p) { return std::optional<std::string>(photo_info_json(p)); });
            break;
        case 10:
            round_trip<Manifest>(text, plain_read<Manifest>, pretty<Manifest>);
            break;
        case 11:
            round_trip<Signed>(text, plain_read<Signed>, pretty<Signed>);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    run(data[0] % 12u, qm::fuzz::bytes_of(data + 1, size - 1));
    return 0;
}
