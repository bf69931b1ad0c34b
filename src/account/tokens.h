// The service's account answer (Info, Pack), the shared price table and token texts.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "account/legal.h"
#include "base/result.h"

namespace qm {

struct Pack {
    std::string id;
    uint32_t dollars = 0;
    uint32_t tokens = 0;
};

struct Info {
    std::string email;
    uint32_t tokens = 0;
    uint32_t free_translucency = 0;
    std::vector<uint32_t> prices;  // index n: the tokens for n maps of one photo
    std::vector<Pack> packs;
    std::string min_version;
    std::string release_url;
    std::string payments;
    Docs legal;
    std::vector<std::string> agree;
};

template <class V>
void visit_fields(V& v, Pack& p) {
    v("id", p.id);
    v("dollars", p.dollars);
    v("tokens", p.tokens);
}

template <class V>
void visit_fields(V& v, Info& i) {
    v("email", i.email);
    v("tokens", i.tokens);
    v("free_translucency", i.free_translucency);
    v("prices", i.prices);
    v("packs", i.packs);
    v("min_version", i.min_version);
    v("release_url", i.release_url);
    v("payments", i.payments);
    v("legal", i.legal);
    v("agree", i.agree);
}

// The account answer, strictly: objects where records are, no null, no repeated key, unsigned
// 32-bit numbers only from whole non-negative numbers in range.
Result<Info> read_info(std::string_view text);

// The server's price list for the whole process, behind one lock.
class PriceTable {
public:
    // Takes the answer's prices when it lists any; an empty list leaves the table as it was.
    void update(const std::vector<uint32_t>& prices);
    // The tokens for n maps: the table's entry n, else n + n / 4 (saturated).
    uint32_t maps_cost(std::size_t n) const;

private:
    mutable std::mutex m_;
    std::vector<uint32_t> prices_;
};

uint32_t maps_cost(const PriceTable& table, std::size_t n);

// "1 token", "0 tokens", "2 tokens".
std::string tokens_text(uint32_t n);

// Sums and products of the server's numbers, in 64 bits, saturated to 32 bits.
uint32_t saturating_add(uint32_t a, uint32_t b);
uint32_t saturating_sub(uint32_t a, uint32_t b);  // not below 0
uint32_t saturating_mul(uint32_t a, uint32_t b);

}  // namespace qm
