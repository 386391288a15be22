/*
 * Repairs the ducking setup of a loaded state and reports each change as a text note.
 * normalize_ducking first runs repair_duck_groups, which leaves unique in-range group ids with
 * group 1 present. It then either migrates DK1 strips that are both priority and duck target into
 * groups of their own, or maps the bare priority and duck flags to group 1. Last, each strip's
 * priority_group and duck_groups are checked against the defined groups, sorted and deduplicated,
 * and its mirrors are synced.
 */
#include "kx_proto/state/ducking_repair.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "kx_proto/state/engine_state.hpp"
#include "kx_proto/unicode.hpp"

namespace kx_proto::state {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool contains(const std::vector<std::uint8_t>& ids, std::uint8_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// "[3, 7]"
template <class T>
std::string bracketed(const std::vector<T>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<std::uint64_t>(items[i]));
    }
    return out + "]";
}

// A group id counts as defined when it lies in 1..kMaxDuckGroups and its bit, id - 1, is set in
// the mask; id 3 tests bit 2.
bool defined(std::uint8_t mask, std::uint8_t id) {
    return id >= 1 && id <= kMaxDuckGroups && (mask & (1u << (id - 1))) != 0;
}

}  // namespace

// Walks the name scalar by scalar, skipping controls and stopping once kCleanNameChars scalars are
// kept. Skipped controls do not count toward the limit, and an empty name gives an empty result.
std::string clean_name(std::string_view name) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t pos = 0; pos < name.size() && kept < kCleanNameChars;) {
        const std::size_t start = pos;
        const char32_t c = unicode::next_scalar(name, pos);
        if (is_control(c)) continue;
        // Copy the original bytes so that a valid name comes back unchanged.
        out.append(name.substr(start, pos - start));
        ++kept;
    }
    return out;
}

// Drops groups with out-of-range ids and every later repeat of an id, keeping the first of each,
// then cleans the kept names. Group 1 is added with an empty name when absent, and the list ends
// up ordered by id.
void repair_duck_groups(std::vector<DuckGroup>& groups, std::vector<std::string>& notes) {
    std::set<std::uint8_t> seen;
    std::vector<DuckGroup> kept;
    for (auto& g : groups) {
        if (g.id < 1 || g.id > kMaxDuckGroups) {
            notes.push_back("ducking: group id " + std::to_string(g.id) + " is not 1.." +
                            std::to_string(kMaxDuckGroups) + "; group removed");
        } else if (!seen.insert(g.id).second) {
            notes.push_back("ducking: group " + std::to_string(g.id) + " defined twice; second removed");
        } else {
            kept.push_back(std::move(g));
        }
    }
    for (auto& g : kept) {
        std::string cleaned = clean_name(g.name);
        if (cleaned != g.name) {
            g.name = std::move(cleaned);
            notes.push_back("ducking: group " + std::to_string(g.id) +
                            " name had control characters or more than " + std::to_string(kCleanNameChars) +
                            " characters; cleaned");
        }
    }
    // seen holds only ids that passed the range check, so a group 1 dropped as a repeat still
    // counts as present.
    if (!seen.contains(1)) {
        notes.push_back("ducking: group 1 missing; added");
        kept.push_back(DuckGroup{1, ""});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const DuckGroup& a, const DuckGroup& b) { return a.id < b.id; });
    groups = std::move(kept);
}

// Applies only when, after repair, group 1 is the sole group and no strip names any group yet.
// Example: both-role strips 3 and 7 get groups 2 and 3, named after them. Strip 3 triggers 2 and
// is lowered by 1 and 3; strip 7 triggers 3 and is lowered by 1 and 2. Other priority strips
// trigger 1, and other duck targets are lowered by 1, 2 and 3.
bool EngineState::migrate_dk1_both_roles(std::vector<std::string>& notes) {
    if (ducking.groups.size() != 1) return false;
    for (const auto& [id, s] : strips)
        if (s.priority_group != 0 || !s.duck_groups.empty()) return false;

    std::vector<std::uint32_t> both;
    for (const auto& [id, s] : strips)
        if (s.priority && s.duck) both.push_back(id);
    const std::size_t n = both.size();
    if (n == 0) return false;
    // n both-role strips need groups 2..n + 1, which must fit in kMaxDuckGroups. Otherwise false
    // hands them to the caller's flag fallback, where all land on group 1.
    if (n > kMaxDuckGroups - 1) {
        notes.push_back("ducking: " + std::to_string(n) +
                        " DK1 strips are both priority and duck target; more than " +
                        std::to_string(kMaxDuckGroups - 1) + " cannot keep DK1 behaviour with " +
                        std::to_string(kMaxDuckGroups) + " groups, so all use group 1 and no longer lower each other");
        return false;
    }

    // Both-role strip k triggers group k + 2 and is lowered by group 1 and
    // by the groups of the other both-role strips.
    std::vector<std::uint8_t> all_groups{1};
    for (std::size_t k = 0; k < n; ++k) {
        const auto gid = static_cast<std::uint8_t>(k + 2);
        all_groups.push_back(gid);
        // Appended after group 1 in rising id, so the group list stays ordered by id.
        ducking.groups.push_back(DuckGroup{gid, clean_name(strips.at(both[k]).name)});
    }
    for (auto& [id, s] : strips) {
        const auto it = std::find(both.begin(), both.end(), id);
        if (it != both.end()) {
            const auto own = static_cast<std::uint8_t>(it - both.begin() + 2);
            s.priority_group = own;
            s.duck_groups.clear();
            for (auto g : all_groups)
                if (g != own) s.duck_groups.push_back(g);
        } else {
            if (s.priority) s.priority_group = 1;
            if (s.duck) s.duck_groups = all_groups;
        }
    }
    notes.push_back("ducking: DK1 strips " + bracketed(both) +
                    " are both priority and duck target; each now triggers its own group (2..=" +
                    std::to_string(n + 1) + ") so the other priority strips still lower it");
    return true;
}

std::vector<std::string> EngineState::normalize_ducking() {
    std::vector<std::string> notes;
    repair_duck_groups(ducking.groups, notes);

    // Runs whenever no migration took place, including when too many both-role strips were found.
    if (!migrate_dk1_both_roles(notes)) {
        // The flags alone stand for group 1.
        for (auto& [id, s] : strips) {
            if (s.priority && s.priority_group == 0) s.priority_group = 1;
            if (s.duck && !contains(s.duck_groups, 1)) s.duck_groups.push_back(1);
        }
    }

    std::vector<std::uint8_t> ids;
    for (const auto& g : ducking.groups) ids.push_back(g.id);
    const std::uint8_t mask = group_mask(ids);
    for (auto& [id, s] : strips) {
        if (s.priority_group != 0 && !defined(mask, s.priority_group)) {
            notes.push_back("ducking: strip " + std::to_string(id) + " priority_group " +
                            std::to_string(s.priority_group) + " is not a defined group; set to 0");
            s.priority_group = 0;
        }
        std::vector<std::uint8_t> undefined;
        std::vector<std::uint8_t> kept;
        for (auto g : s.duck_groups) (defined(mask, g) ? kept : undefined).push_back(g);
        if (!undefined.empty()) {
            notes.push_back("ducking: strip " + std::to_string(id) + " duck_groups " + bracketed(undefined) +
                            " are not defined groups; removed");
        }
        // Sorting before std::unique makes every repeat adjacent, so [3, 1, 3] becomes [1, 3] and
        // the duplicate note is added.
        std::sort(kept.begin(), kept.end());
        const auto before = kept.size();
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        if (kept.size() != before)
            notes.push_back("ducking: strip " + std::to_string(id) + " duck_groups listed a group twice; duplicates removed");
        s.duck_groups = std::move(kept);
        s.sync_ducking_mirrors();
    }
    return notes;
}

}  // namespace kx_proto::state
