#include "kx_proto/state/dynamics.hpp"

#include <array>
#include <span>

#include "kx_proto/json/writer.hpp"

namespace kx_proto::state {
namespace {

// Each record is `enabled` followed by float fields; one table per record
// drives its check order, both writers and the reader.
template <class T>
struct FloatField {
    std::string_view name;
    float T::*member;
    Range range;
};

constexpr std::array<FloatField<Gate>, 5> kGate{{
    {"threshold_db", &Gate::threshold_db, kGateThresholdRange},
    {"range_db", &Gate::range_db, kGateRangeRange},
    {"attack_ms", &Gate::attack_ms, kGateAttackRange},
    {"hold_ms", &Gate::hold_ms, kGateHoldRange},
    {"release_ms", &Gate::release_ms, kGateReleaseRange},
}};

constexpr std::array<FloatField<Comp>, 6> kComp{{
    {"threshold_db", &Comp::threshold_db, kCompThresholdRange},
    {"ratio", &Comp::ratio, kCompRatioRange},
    {"attack_ms", &Comp::attack_ms, kCompAttackRange},
    {"release_ms", &Comp::release_ms, kCompReleaseRange},
    {"knee_db", &Comp::knee_db, kCompKneeRange},
    {"makeup_db", &Comp::makeup_db, kCompMakeupRange},
}};

constexpr std::array<FloatField<Denoise>, 1> kDenoise{{
    {"strength", &Denoise::strength, kDenoiseStrengthRange},
}};

template <class T, std::size_t N>
constexpr std::array<json::FieldDesc, N + 1> field_descs(const std::array<FloatField<T>, N>& fields) {
    std::array<json::FieldDesc, N + 1> d{};
    d[0] = {"enabled"};
    for (std::size_t i = 0; i < N; ++i) d[i + 1] = {fields[i].name};
    return d;
}

constexpr auto kGateDescs = field_descs(kGate);
constexpr auto kCompDescs = field_descs(kComp);
constexpr auto kDenoiseDescs = field_descs(kDenoise);

template <class T, std::size_t N>
Check validate_fields(const T& rec, std::string_view path, const std::array<FloatField<T>, N>& fields) {
    const std::string base(path);
    for (const auto& f : fields)
        if (auto c = f.range.check(base + "/" + std::string(f.name), rec.*f.member); !c) return c;
    return {};
}

template <class Tree, class T, std::size_t N>
Tree value_of(const T& rec, const std::array<FloatField<T>, N>& fields) {
    Tree o = Tree::object();
    o["enabled"] = rec.enabled;
    for (const auto& f : fields) o[std::string(f.name)] = json::from_f32<Tree>(rec.*f.member);
    return o;
}

template <class T, std::size_t N>
json::De<T> read_of(const json::Value& v, std::string_view name, const std::array<FloatField<T>, N>& fields,
                    std::span<const json::FieldDesc> descs) {
    T rec;
    auto st = json::read_struct(v, {name, descs}, [&](std::size_t i, const json::Value& f) -> json::DeStatus {
        if (i == 0) return json::assign(rec.enabled, json::read_bool(f));
        return json::assign(rec.*fields[i - 1].member, json::read_f32(f));
    });
    if (!st) return Err(std::move(st.error()));
    return rec;
}


}  // namespace

Check Gate::validate(std::string_view path) const { return validate_fields(*this, path, kGate); }
json::Value Gate::to_value() const { return value_of<json::Value>(*this, kGate); }
json::OrderedValue Gate::to_ordered_value() const { return value_of<json::OrderedValue>(*this, kGate); }
void Gate::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string Gate::to_pretty() const { return json::to_pretty(to_ordered_value()); }
json::De<Gate> Gate::from_value(const json::Value& v) { return read_of(v, "Gate", kGate, kGateDescs); }

Check Comp::validate(std::string_view path) const { return validate_fields(*this, path, kComp); }
json::Value Comp::to_value() const { return value_of<json::Value>(*this, kComp); }
json::OrderedValue Comp::to_ordered_value() const { return value_of<json::OrderedValue>(*this, kComp); }
void Comp::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string Comp::to_pretty() const { return json::to_pretty(to_ordered_value()); }
json::De<Comp> Comp::from_value(const json::Value& v) { return read_of(v, "Comp", kComp, kCompDescs); }

json::Value Denoise::to_value() const { return value_of<json::Value>(*this, kDenoise); }
json::OrderedValue Denoise::to_ordered_value() const { return value_of<json::OrderedValue>(*this, kDenoise); }
void Denoise::write_pretty(std::string& out, int depth) const { json::write_pretty(out, to_ordered_value(), depth); }
std::string Denoise::to_pretty() const { return json::to_pretty(to_ordered_value()); }
json::De<Denoise> Denoise::from_value(const json::Value& v) {
    return read_of(v, "Denoise", kDenoise, kDenoiseDescs);
}

}  // namespace kx_proto::state
