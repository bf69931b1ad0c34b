// The account answer reader, the price table and token texts.
#include "account/tokens.h"

#include <limits>

namespace qm {

// Turns the text of an account answer into an Info and prices maps in tokens. read_info parses
// first, then checks the shapes of packs and legal, then binds into a local Info, so a failure at
// any step returns an Err and no half-filled record. PriceTable guards prices_ with m_ in both
// update and maps_cost, so a reader sees either the old list or the new one.
Result<Info> read_info(std::string_view text) {
    Result<json::Value> v = json::parse(text);
    if (!v) return Err{v.error()};
    if (!v->object()) return Err{"The answer is not an object."};
    if (const json::Value* packs = v->find("packs"); packs && packs->array())
        for (const json::Value& p : *packs->array())
            if (!p.object()) return Err{"A pack is not an object."};
    if (const json::Value* legal = v->find("legal"); legal && !docs_shape_ok(*legal)) return Err{"The documents are not objects."};
    Info info;
    Status s = json::bind(*v, info);
    if (!s) return Err{s.error()};
    return info;
}

void PriceTable::update(const std::vector<uint32_t>& prices) {
    if (prices.empty()) return;
    std::lock_guard<std::mutex> lock(m_);
    prices_ = prices;
}

uint32_t PriceTable::maps_cost(std::size_t n) const {
    {
        // The lock covers only the look at prices_; the formula below needs no shared state.
        std::lock_guard<std::mutex> lock(m_);
        if (n < prices_.size()) return prices_[n];
    }
    uint64_t wide = static_cast<uint64_t>(n);
    // A huge n leaves here, because wide + wide / 4 could wrap even in 64 bits.
    if (n > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
    // The division drops the remainder: 10 maps cost 12, and 3 maps cost 3.
    uint64_t cost = wide + wide / 4;
    return cost > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                       : static_cast<uint32_t>(cost);
}

uint32_t maps_cost(const PriceTable& table, std::size_t n) { return table.maps_cost(n); }

std::string tokens_text(uint32_t n) { return std::to_string(n) + " token" + (n == 1 ? "" : "s"); }

uint32_t saturating_add(uint32_t a, uint32_t b) {
    uint64_t s = uint64_t(a) + b;
    return s > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(s);
}

uint32_t saturating_sub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

uint32_t saturating_mul(uint32_t a, uint32_t b) {
    uint64_t p = uint64_t(a) * b;
    return p > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(p);
}

}  // namespace qm
