#include "kx_proto/state/eq.hpp"

#include <array>

#include "kx_proto/json/writer.hpp"

namespace kx_proto::state {
namespace {

constexpr std::array<std::string_view, 7> kEqTypes{
    "high_pass_12", "high_pass_24", "low_shelf", "bell", "high_shelf", "low_pass", "notch",
};

constexpr std::array<json::FieldDesc, 5> kBandFields{{
    {"enabled"}, {"type"}, {"freq_hz"}, {"gain_db"}, {"q"},
}};
constexpr std::array<json::FieldDesc, 2> kEqFields{{{"enabled"}, {"bands"}}};

}  // namespace

std::string_view wire_name(EqType t) { return kEqTypes[static_cast<std::size_t>(t)]; }

json::De<EqType> read_eq_type(const json::Value& v) {
    auto i = json::read_unit_variant(v, kEqTypes);
    if (!i) return Err(std::move(i.error()));
    return static_cast<EqType>(*i);
}

Check EqBand::validate(std::string_view path) const {
    const std::string base(path);
    if (auto c = kEqFreqRange.check(base + "/freq_hz", freq_hz); !c) return c;
    if (auto c = kEqGainRange.check(base + "/gain_db", gain_db); !c) return c;
    return kEqQRange.check(base + "/q", q);
}

template <class Tree>
Tree band_tree(const EqBand& b) {
    Tree o = Tree::object();
    o["enabled"] = b.enabled;
    o["type"] = std::string(wire_name(b.type));
    o["freq_hz"] = json::from_f32<Tree>(b.freq_hz);
    o["gain_db"] = json::from_f32<Tree>(b.gain_db);
    o["q"] = json::from_f32<Tree>(b.q);
    return o;
}

json::Value EqBand::to_value() const { return band_tree<json::Value>(*this); }
json::OrderedValue EqBand::to_ordered_value() const { return band_tree<json::OrderedValue>(*this); }
void EqBand::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string EqBand::to_pretty() const { return json::to_pretty(to_ordered_value()); }

json::De<EqBand> EqBand::from_value(const json::Value& v) {
    EqBand b;
    auto st = json::read_struct(v, {"EqBand", kBandFields}, [&](std::size_t i, const json::Value& f) -> json::DeStatus {
        switch (i) {
            case 0: return json::assign(b.enabled, json::read_bool(f));
            case 1: return json::assign(b.type, read_eq_type(f));
            case 2: return json::assign(b.freq_hz, json::read_f32(f));
            case 3: return json::assign(b.gain_db, json::read_f32(f));
            default: return json::assign(b.q, json::read_f32(f));
        }
    });
    if (!st) return Err(std::move(st.error()));
    return b;
}

std::vector<EqBand> default_eq_bands() {
    std::vector<EqBand> bands;
    bands.reserve(kEqBands);
    for (float f : {80.0f, 250.0f, 1000.0f, 3000.0f, 8000.0f, 12000.0f})
        bands.push_back(EqBand{false, EqType::Bell, f, 0.0f, 0.7f});
    return bands;
}

Check Eq::validate(std::string_view path) const {
    const std::string base = std::string(path) + "/bands";
    if (bands.size() != kEqBands) return Err(rpc::RpcError::invalid_value(base, "exactly 6 bands required"));
    for (std::size_t i = 0; i < bands.size(); ++i)
        if (auto c = bands[i].validate(base + "/" + std::to_string(i)); !c) return c;
    return {};
}

template <class Tree>
Tree eq_tree(const Eq& eq) {
    Tree o = Tree::object();
    o["enabled"] = eq.enabled;
    Tree list = Tree::array();
    for (const auto& b : eq.bands) list.push_back(json::tree_of<Tree>(b));
    o["bands"] = std::move(list);
    return o;
}

json::Value Eq::to_value() const { return eq_tree<json::Value>(*this); }
json::OrderedValue Eq::to_ordered_value() const { return eq_tree<json::OrderedValue>(*this); }
void Eq::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string Eq::to_pretty() const { return json::to_pretty(to_ordered_value()); }

json::De<Eq> Eq::from_value(const json::Value& v) {
    Eq eq;
    auto st = json::read_struct(v, {"Eq", kEqFields}, [&](std::size_t i, const json::Value& f) -> json::DeStatus {
        if (i == 0) return json::assign(eq.enabled, json::read_bool(f));
        return json::assign(eq.bands, json::read_seq(f, EqBand::from_value));
    });
    if (!st) return Err(std::move(st.error()));
    return eq;
}

}  // namespace kx_proto::state
