// The service poller's pure parts: the object path systemd gives a unit,
// and a unit's state from the properties the bus delivers.
#include <gtest/gtest.h>

#include <optional>

#include <sdbus-c++/sdbus-c++.h>

#include "reporting/service_poller.h"

namespace orvane::reporting {
namespace {

// Pins how unit_object_path builds the last part of the path. ASCII letters and digits stay,
// except a digit in first place, and any other byte becomes an underscore and two lowercase hex
// digits: "1abc" gives "_31abc", while "a1" is unchanged. The underscore is escaped too, so the
// unit "_" gives "_5f" and can't be confused with the empty name, which gives a bare "_".
TEST(UnitObjectPath, EscapesTheNameAsSystemdDoes)
{
    // Expected paths as systemd's sd_bus_path_encode gives them.
    const struct {
        // A view carries its own length, which the name with a zero byte inside needs: built from
        // a plain literal it would end after "a".
        std::string_view unit;
        const char* path;
    } cases[] = {
        {"orvane.service", "/org/freedesktop/systemd1/unit/orvane_2eservice"},
        {"orchestrator.service", "/org/freedesktop/systemd1/unit/orchestrator_2eservice"},
        {"", "/org/freedesktop/systemd1/unit/_"},
        {"a1", "/org/freedesktop/systemd1/unit/a1"},
        {"1abc", "/org/freedesktop/systemd1/unit/_31abc"},
        {"9", "/org/freedesktop/systemd1/unit/_39"},
        {"getty@tty1.service", "/org/freedesktop/systemd1/unit/getty_40tty1_2eservice"},
        {"dev-disk-by\\x2duuid.swap", "/org/freedesktop/systemd1/unit/dev_2ddisk_2dby_5cx2duuid_2eswap"},
        {"A-Z_az09", "/org/freedesktop/systemd1/unit/A_2dZ_5faz09"},
        {"_", "/org/freedesktop/systemd1/unit/_5f"},
        {" ", "/org/freedesktop/systemd1/unit/_20"},
        {"caf\xc3\xa9", "/org/freedesktop/systemd1/unit/caf_c3_a9"},
        {std::string_view("a\0b", 3), "/org/freedesktop/systemd1/unit/a_00b"},
        {"\xff", "/org/freedesktop/systemd1/unit/_ff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unit_object_path(c.unit), c.path) << "unit \"" << c.unit << "\"";
}

// "ActiveState" and "StateChangeTimestamp" as given, each left out when
// absent, beside a property of systemd's that plays no part.
UnitProperties unit_properties(const std::optional<sdbus::Variant>& state, const std::optional<sdbus::Variant>& changed)
{
    // It has the type a valid timestamp has, so the "no timestamp" case fails as expected only if
    // the lookup goes by name and not by type.
    UnitProperties properties{{"InactiveExitTimestamp", sdbus::Variant(uint64_t{5})}};
    if (state)
        properties["ActiveState"] = *state;
    if (changed)
        properties["StateChangeTimestamp"] = *changed;
    return properties;
}

// Both properties must be present and hold exactly the expected type, a string for the state and a
// uint64_t for the time. A signed or 32-bit number is refused even where its value would fit, and
// so is an object path in place of a string. The content of the state isn't judged, so an empty
// string is accepted.
TEST(ServiceStateOf, ReadsTheStateOrSaysWhichPropertyIsWrong)
{
    const sdbus::Variant active(std::string("active"));
    // Microseconds, which the result holds as whole seconds. The 999999 at the end tells cutting
    // off from rounding: dividing by 1000000 must give 1614834367, not 1614834368.
    const sdbus::Variant changed(uint64_t{1614834367999999});
    const std::string invalid_timestamp = "Failed to get orvane.service service state: invalid timestamp";
    const std::string invalid_state = "Failed to get orvane.service service state: invalid state";
    const struct {
        const char* what;
        // An absent property differs from an empty sdbus::Variant, which is present but holds no
        // value. Both must lead to the same error.
        std::optional<sdbus::Variant> state, changed;  // nullopt: absent
        std::optional<ServiceState> expected;           // nullopt: the error below
        std::string error;
    } cases[] = {
        {"both properties", active, changed, ServiceState{"active", 1614834367}, ""},
        {"another state", sdbus::Variant(std::string("failed")), sdbus::Variant(uint64_t{1000000}),
         ServiceState{"failed", 1}, ""},
        {"an empty state", sdbus::Variant(std::string()), changed, ServiceState{"", 1614834367}, ""},
        {"never changed", active, sdbus::Variant(uint64_t{0}), ServiceState{"active", 0}, ""},
        {"under a second", active, sdbus::Variant(uint64_t{999999}), ServiceState{"active", 0}, ""},
        {"the largest time", active, sdbus::Variant(UINT64_MAX), ServiceState{"active", UINT64_MAX / 1000000}, ""},

        {"no timestamp", active, std::nullopt, std::nullopt, invalid_timestamp},
        {"signed timestamp", active, sdbus::Variant(int64_t{1614834367999999}), std::nullopt, invalid_timestamp},
        {"32-bit timestamp", active, sdbus::Variant(uint32_t{7}), std::nullopt, invalid_timestamp},
        {"timestamp as text", active, sdbus::Variant(std::string("1614834367999999")), std::nullopt,
         invalid_timestamp},
        {"empty timestamp value", active, sdbus::Variant(), std::nullopt, invalid_timestamp},

        {"no state", std::nullopt, changed, std::nullopt, invalid_state},
        {"state as a number", sdbus::Variant(uint64_t{1}), changed, std::nullopt, invalid_state},
        {"state as an object path", sdbus::Variant(sdbus::ObjectPath("/active")), changed, std::nullopt,
         invalid_state},
        {"state as a list of texts", sdbus::Variant(std::vector<std::string>{"active"}), changed, std::nullopt,
         invalid_state},
        {"empty state value", sdbus::Variant(), changed, std::nullopt, invalid_state},

        // The timestamp is judged first.
        {"neither", std::nullopt, std::nullopt, std::nullopt, invalid_timestamp},
        {"both of the wrong type", sdbus::Variant(uint64_t{1}), sdbus::Variant(std::string("x")), std::nullopt,
         invalid_timestamp},
    };
    for (const auto& c : cases) {
        // The checks below don't name the case, so this adds its label to any failure inside this
        // pass of the loop.
        SCOPED_TRACE(c.what);
        const auto state = service_state_of("orvane.service", unit_properties(c.state, c.changed));
        if (c.expected) {
            // A fatal check, because *state below may be read only when there is a value. A
            // failure here ends the whole test, and the later cases don't run.
            ASSERT_TRUE(state.ok()) << state.error().text;
            EXPECT_EQ(*state, *c.expected);
        } else {
            // Fatal for the same reason, as error() is read next.
            ASSERT_FALSE(state.ok());
            EXPECT_EQ(state.error().text, c.error);
        }
    }
}

TEST(ServiceStateOf, NamesTheUnitInItsErrors)
{
    for (const char* unit : {"orchestrator.service", "", "getty@tty1.service"}) {
        // With no properties at all, the timestamp is the first thing found wrong, so each unit
        // gets that error and not the one about the state.
        const auto state = service_state_of(unit, {});
        ASSERT_FALSE(state.ok());
        EXPECT_EQ(state.error().text, std::string("Failed to get ") + unit + " service state: invalid timestamp");
    }
}

}  // namespace
}  // namespace orvane::reporting
