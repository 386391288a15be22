#include "kx_proto/model.hpp"

#include <type_traits>
#include <variant>

namespace kx_proto::model {

std::vector<state::Target> hotkey_refs(const state::HotkeyAction& action) {
    using A = state::HotkeyAction;
    return std::visit(
        [](const auto& a) -> std::vector<state::Target> {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, A::ToggleMute> || std::is_same_v<T, A::SetMute> ||
                          std::is_same_v<T, A::FaderStep>)
                return {a.target};
            else if constexpr (std::is_same_v<T, A::ToggleSolo>)
                return {state::Target::strip(a.strip)};
            else if constexpr (std::is_same_v<T, A::ToggleCrosspoint>)
                return {state::Target::strip(a.strip), state::Target::bus(a.bus)};
            else
                return {};
        },
        action.v);
}

}  // namespace kx_proto::model
