// The cable registry: names, slots, serials and the requests it refuses.
#include <gtest/gtest.h>

#include "kx_engine/cables/model.hpp"
#include "kx_engine/cables/registry.hpp"

using kx_config::files::CableConfig;
using kx_engine::cables::model::pick_slot;
using kx_engine::cables::model::serial_for;
using kx_engine::cables::registry::Registry;
using kx_proto::cables::CableAttachment;
using kx_proto::cables::CableError;
using kx_proto::cables::CableErrorKind;
using kx_proto::cables::CableInfo;
using kx_proto::cables::CableRetry;
using kx_proto::cables::CableState;
using kx_proto::cables::VirtualUsbInfo;
using kx_proto::cables::VirtualUsbStatus;
using kx_proto::rpc::ErrorCode;
using kx_proto::rpc::RpcError;

namespace {

// Pads id_tail with zeros to twelve characters, so "3" becomes
// 00000000-0000-4000-8000-000000000003, and derives the serial from that id, so a config's id and
// serial always match; id_tail must have at most 12 characters.
CableConfig cable(std::string id_tail, std::string name, std::uint8_t slot) {
    std::string id = "00000000-0000-4000-8000-" + std::string(12 - id_tail.size(), '0') + id_tail;
    return {id, std::move(name), serial_for(id), slot};
}

// The registry refuses requests unless its status is Ready (see the "not ready" case), so the
// tests set that status directly instead of waiting for a worker report.
Registry ready(std::vector<CableConfig> configured) {
    Registry r(std::move(configured));
    r.info().status = VirtualUsbStatus::Ready;
    return r;
}

// Builds the entry a worker would report for a config; only an Active cable counts as Attached,
// and every other state is reported as Detached.
CableInfo info_of(const CableConfig& c, CableState state) {
    CableInfo i;
    i.id = c.id;
    i.name = c.name;
    i.serial = c.serial;
    i.slot = c.slot;
    i.state = state;
    i.attachment = state == CableState::Active ? CableAttachment::Attached : CableAttachment::Detached;
    return i;
}

// On an unexpected success this records the failure and returns an empty RpcError, so the
// comparison that follows fails with readable output instead of calling error() on a success.
template <class R>
RpcError error_of(R&& r) {
    EXPECT_FALSE(r);
    return r ? RpcError{} : std::forward<R>(r).error();
}

}  // namespace

// Free slots are preferred when no "vin:N" or "vout:N" key of the mix names them: with {0,1} used
// and "vin:2" referenced the pick is 3; if every free slot is referenced the lowest free one is
// taken, and with all 30 used there is none.
TEST(CableModel, PickSlotPrefersSlotsTheMixDoesNotUse) {
    struct Case {
        const char* what;
        std::set<std::uint8_t> used;
        std::set<std::string> referenced;
        std::optional<std::uint8_t> want;
    };
    // Slots run from 0 to 29, which gives the full set and the set missing only slot 7.
    std::set<std::uint8_t> all_but_7, all;
    for (std::uint8_t s = 0; s < 30; ++s) {
        all.insert(s);
        if (s != 7) all_but_7.insert(s);
    }
    const Case cases[] = {
        {"nothing used", {}, {}, 0},
        {"input side of slot 2 in the mix", {0, 1}, {"vin:2"}, 3},
        {"output side counts too", {0}, {"vout:1", "vin:2"}, 3},
        {"keys are decimal without leading zeros", {}, {"vin:00", "vout:01"}, 0},
        {"other kinds of keys do not count", {}, {"wasapi:render:0", "vin:x"}, 0},
        {"every free slot referenced: lowest free", {0, 1}, {"vin:2", "vout:3", "vin:4", "vin:5", "vin:6", "vin:7", "vin:8",
                                                              "vin:9", "vin:10", "vin:11", "vin:12", "vin:13", "vin:14",
                                                              "vin:15", "vin:16", "vin:17", "vin:18", "vin:19", "vin:20",
                                                              "vin:21", "vin:22", "vin:23", "vin:24", "vin:25", "vin:26",
                                                              "vin:27", "vin:28", "vin:29"}, 2},
        {"one slot left", all_but_7, {}, 7},
        {"no slot left", all, {}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(pick_slot(c.used, c.referenced), c.want) << c.what;
}

// The serial is twelve base-36 digits, 0-9 then A-Z, left-padded with zeros and taken modulo
// 36^12, so 35 gives "…Z" and 36 gives "…10"; text that is not a UUID, including the empty string,
// gives all zeros.
TEST(CableModel, SerialIsTheIdInBase36) {
    struct Case {
        const char* id;
        const char* serial;
    };
    const Case cases[] = {
        {"00000000-0000-0000-0000-000000000000", "000000000000"},
        {"not a uuid", "000000000000"},
        {"", "000000000000"},
        {"00000000-0000-0000-0000-000000000023", "00000000000Z"},  // 35
        {"00000000-0000-0000-0000-000000000024", "000000000010"},  // 36
        // 36^12 = 0x41C21CB8E1000000 wraps to zero; one less is all Z.
        {"00000000-0000-0000-41c2-1cb8e1000000", "000000000000"},
        {"00000000-0000-0000-41c2-1cb8e0ffffff", "ZZZZZZZZZZZZ"},
        // The high bytes count: 2^128 - 1 modulo 36^12.
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", "YNQGLHZMSP33"},
        // Upper-case hex is the same number.
        {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "YNQGLHZMSP33"},
    };
    for (const Case& c : cases) EXPECT_EQ(serial_for(c.id), c.serial) << c.id;
}

TEST(CableRegistry, AddNamesSlotsAndListsTheNewCableAsQueued) {
    // The default name is the lowest "Cable N" that is not taken: "Cable 1" and "cable 3" exist,
    // so the result is "Cable 2"; slots 0 and 1 are used and "vin:2" is referenced, so the slot
    // becomes 3.
    Registry r = ready({cable("1", "Cable 1", 0), cable("3", "cable 3", 1)});
    auto added = r.add(std::nullopt, {"vin:2"});
    ASSERT_TRUE(added);
    EXPECT_EQ(added->name, "Cable 2");
    EXPECT_EQ(added->slot, 3);
    EXPECT_EQ(added->id.size(), 36u);
    EXPECT_TRUE(kx_proto::cables::validate_cable_id(added->id, "/id"));
    EXPECT_EQ(added->id[14], '4');  // version 4
    EXPECT_EQ(added->serial, serial_for(added->id));
    EXPECT_TRUE(kx_proto::cables::valid_cable_serial(added->serial));
    ASSERT_EQ(r.configured().size(), 3u);
    // The new cable is appended at the end of the configured list, exactly as returned by add.
    EXPECT_EQ(r.configured().back(), *added);

    CableInfo want;
    want.id = added->id;
    want.name = "Cable 2";
    want.serial = added->serial;
    want.slot = 3;
    want.state = CableState::Creating;
    want.attachment = CableAttachment::Detached;
    want.queued = true;
    ASSERT_EQ(r.info().cables.size(), 1u);
    // The info started with no cables, so its only entry is the new one: Creating, Detached and
    // queued until the worker reports on it.
    EXPECT_EQ(r.info().cables[0], want);

    // Default names skip any letter case of a taken one; the ids differ.
    Registry upper = ready({cable("1", "CABLE 1", 0)});
    // Slot 0 is taken and no mix keys are passed, so slot 1 is the lowest free one.
    auto second = upper.add(std::nullopt, {});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, "Cable 2");
    EXPECT_EQ(second->slot, 1);
    // An explicit name is used exactly as given instead of a default, and every add generates a
    // new id.
    auto third = upper.add("Mic feed", {});
    ASSERT_TRUE(third);
    EXPECT_EQ(third->name, "Mic feed");
    EXPECT_NE(third->id, second->id);
}

TEST(CableRegistry, AddRefusalsLeaveTheRegistryUnchanged) {
    std::vector<CableConfig> thirty;
    // This makes thirty cables with ids "1" to "30" on slots 0 to 29, so both the cable limit and
    // the free slots are exhausted at once.
    for (int i = 0; i < 30; ++i) thirty.push_back(cable(std::to_string(i + 1), "C" + std::to_string(i), std::uint8_t(i)));

    struct Case {
        const char* what;
        Registry registry;
        std::optional<std::string> name;
        RpcError want;
    };
    Registry not_ready({cable("1", "One", 0)});
    not_ready.info().status = VirtualUsbStatus::Checking;
    // In the collision case the lookup ignores letter case, and the message quotes the existing
    // name with its quotes and backslashes escaped.
    Case cases[] = {
        {"not ready", std::move(not_ready), "New",
         RpcError::make(ErrorCode::DriverUnavailable, "Virtual Cable Support is not ready")},
        // The cable limit comes before the slot check.
        {"thirty cables", ready(thirty), std::nullopt, RpcError::make(ErrorCode::LimitExceeded, "at most 30 cables")},
        {"name taken in other case", ready({cable("1", "Mic \"A\\B\"", 0)}), "mic \"a\\b\"",
         RpcError::invalid_value("/name", "another cable is already called \"Mic \\\"A\\\\B\\\"\"")},
    };
    // Each refusal compares the configured list and the info before and after the call, proving
    // that a failed add changes neither.
    for (Case& c : cases) {
        const std::vector<CableConfig> before = c.registry.configured();
        const VirtualUsbInfo info_before = c.registry.info();
        EXPECT_EQ(error_of(c.registry.add(c.name, {})), c.want) << c.what;
        EXPECT_EQ(c.registry.configured(), before) << c.what;
        EXPECT_EQ(c.registry.info(), info_before) << c.what;
    }
}

TEST(CableRegistry, RenameAcceptsCaseChangesAndRefusesCollisionsAndBusyCables) {
    const CableConfig one = cable("1", "One", 0), two = cable("2", "Two", 1);
    Registry r = ready({one, two});
    r.set_info([&] {
        VirtualUsbInfo s;
        s.status = VirtualUsbStatus::Ready;
        s.cables = {info_of(one, CableState::Active), info_of(two, CableState::Active)};
        return s;
    }());

    // Renaming to the identical name succeeds but reports false, meaning nothing changed; a change
    // of case only reports true and updates both the config and the info entry.
    auto same = r.rename(one.id, "One");
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);
    auto cased = r.rename(one.id, "ONE");
    ASSERT_TRUE(cased);
    EXPECT_TRUE(*cased);
    EXPECT_EQ(r.configured()[0].name, "ONE");
    EXPECT_EQ(r.info().cables[0].name, "ONE");

    // Names collide regardless of case, and an unknown id yields the standard unknown-cable error.
    EXPECT_EQ(error_of(r.rename(one.id, "two")),
              RpcError::invalid_value("/name", "another cable is already called \"Two\""));
    EXPECT_EQ(error_of(r.rename("00000000-0000-4000-8000-0000000000ff", "X")),
              kx_proto::cables::unknown_cable("00000000-0000-4000-8000-0000000000ff"));

    // A failed removal has to be retried before anything else.
    r.info().cables[1].state = CableState::Error;
    // A cable in Error whose retry is Remove refuses a rename with Busy until the removal is
    // retried.
    r.info().cables[1].error = CableError{CableErrorKind::DetachFailed, "x", CableRetry::Remove};
    EXPECT_EQ(error_of(r.rename(two.id, "Deux")),
              RpcError::make(ErrorCode::Busy, "the cable has to be removed first (retry remove)"));

    // After remove the cable is Removing and a rename is refused, and the two name checks show
    // that neither refused rename touched the configured names.
    ASSERT_TRUE(r.remove(one.id));
    EXPECT_EQ(error_of(r.rename(one.id, "Uno")), RpcError::make(ErrorCode::Busy, "the cable is being removed"));
    EXPECT_EQ(r.configured()[0].name, "ONE");
    EXPECT_EQ(r.configured()[1].name, "Two");
}

TEST(CableRegistry, RemoveAndRetryFollowTheCablesState) {
    const CableConfig one = cable("1", "One", 0), two = cable("2", "Two", 1);
    Registry r = ready({one, two});
    VirtualUsbInfo s;
    s.status = VirtualUsbStatus::Ready;
    s.cables = {info_of(one, CableState::Active), info_of(two, CableState::Error)};
    s.cables[1].error = CableError{CableErrorKind::EnumerationTimeout, "gone", CableRetry::Attach};
    r.set_info(s);

    // Only a cable in an error state has something to retry; the Active cable is refused, and
    // retrying the failed one marks it queued.
    EXPECT_EQ(error_of(r.retry(one.id)), RpcError::make(ErrorCode::Busy, "nothing to retry"));
    ASSERT_TRUE(r.retry(two.id));
    EXPECT_TRUE(r.info().cables[1].queued);
    EXPECT_EQ(error_of(r.retry("00000000-0000-4000-8000-0000000000ff")),
              kx_proto::cables::unknown_cable("00000000-0000-4000-8000-0000000000ff"));

    // Twice is fine; the cable stays configured until the worker is done.
    ASSERT_TRUE(r.remove(two.id));
    ASSERT_TRUE(r.remove(two.id));
    EXPECT_EQ(r.removing(), std::set<std::string>{two.id});
    EXPECT_EQ(r.configured().size(), 2u);
    EXPECT_EQ(r.info().cables[1].state, CableState::Removing);
    EXPECT_TRUE(r.info().cables[1].queued);
    EXPECT_FALSE(r.info().cables[1].error);
    EXPECT_EQ(error_of(r.remove("00000000-0000-4000-8000-0000000000ff")),
              kx_proto::cables::unknown_cable("00000000-0000-4000-8000-0000000000ff"));

    // removed succeeds only once, and it drops the cable from the configured list, the info and
    // the removing set.
    EXPECT_TRUE(r.removed(two.id));
    EXPECT_FALSE(r.removed(two.id));
    EXPECT_EQ(r.configured(), std::vector<CableConfig>{one});
    ASSERT_EQ(r.info().cables.size(), 1u);
    EXPECT_EQ(r.info().cables[0].id, one.id);
    EXPECT_TRUE(r.removing().empty());
}

// set_info keeps the local requests the snapshot does not reflect yet: the pending rename, the
// queued removal and the queued new cable, while fields such as the version come from the
// snapshot.
TEST(CableRegistry, SnapshotsKeepWhatTheWorkerHasNotSeenYet) {
    const CableConfig one = cable("1", "One", 0), two = cable("2", "Two", 1);
    Registry r = ready({one, two});
    VirtualUsbInfo first;
    first.status = VirtualUsbStatus::Ready;
    first.cables = {info_of(one, CableState::Active), info_of(two, CableState::Active)};
    r.set_info(first);

    auto added = r.add("Three", {});
    ASSERT_TRUE(added);
    ASSERT_TRUE(r.rename(one.id, "Uno"));
    ASSERT_TRUE(r.remove(two.id));

    // The worker still reports the old name, the removed cable as active and
    // nothing of the new one.
    VirtualUsbInfo stale = first;
    stale.version = "0.3.2";
    r.set_info(stale);
    const auto& cables = r.info().cables;
    ASSERT_EQ(cables.size(), 3u);
    EXPECT_EQ(r.info().version, "0.3.2");
    EXPECT_EQ(cables[0].name, "Uno");
    EXPECT_EQ(cables[0].state, CableState::Active);
    EXPECT_EQ(cables[1].state, CableState::Removing);
    EXPECT_TRUE(cables[1].queued);
    EXPECT_EQ(cables[2].id, added->id);
    EXPECT_EQ(cables[2].state, CableState::Creating);
    EXPECT_TRUE(cables[2].queued);

    // Once the worker works on the removal it is no longer queued.
    VirtualUsbInfo taken = stale;
    // The snapshot now reports Removing with Detaching itself, so the entry follows the worker and
    // is no longer marked queued.
    taken.cables[1].state = CableState::Removing;
    taken.cables[1].attachment = CableAttachment::Detaching;
    r.set_info(taken);
    EXPECT_EQ(r.info().cables[1].state, CableState::Removing);
    EXPECT_FALSE(r.info().cables[1].queued);

    // A snapshot listing a cable that is no longer configured shows it as
    // reported; a cable neither listed nor known before is not invented.
    Registry bare = ready({one});
    VirtualUsbInfo other;
    other.cables = {info_of(two, CableState::Active)};
    // The configured cable "one" is missing from this snapshot and had no earlier entry, so only
    // the reported cable is listed.
    bare.set_info(other);
    ASSERT_EQ(bare.info().cables.size(), 1u);
    EXPECT_EQ(bare.info().cables[0].id, two.id);
}
