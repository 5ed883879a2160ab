// Test helpers around the simulated dive computer: dive builders and an
// EngineTest that also checks the stand-in leaves nothing open.
#pragma once

#include <gtest/gtest.h>

#include <libdivecomputer/datetime.h>
#include <qvl_standin/control.h>

#include "dcsim/dcsim.h"
#include "engine/engine_fixture.h"

namespace qvl::test {

using dcsim::depth_m;
using dcsim::time_ms;

// A dive at 2024-05-{day} {hour}:00 UTC with two depth samples.
inline dcsim::Dive simple_dive(int day, int hour = 10) {
    dcsim::Dive dive;
    dive.year = 2024;
    dive.month = 5;
    dive.day = day;
    dive.hour = hour;
    dive.timezone = 0;
    dive.divetime_s = 600;
    dive.maxdepth_m = 12.5;
    dive.records = {time_ms(0), depth_m(1.0), time_ms(60000), depth_m(12.5)};
    return dive;
}

// The UTC start the parser gives a dive that carries a time zone.
inline int64_t start_of(const dcsim::Dive& dive) {
    dc_datetime_t dt{dive.year,
                     dive.month,
                     dive.day,
                     dive.hour,
                     dive.minute,
                     dive.second,
                     dive.timezone.value_or(0)};
    return dc_datetime_mktime(&dt);
}

class EngineFixture : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        baseline_ = qvl_standin::counters();
    }
    // Nothing the engine opened stays open, whatever the outcome.
    void TearDown() override { EXPECT_EQ(qvl_standin::counters(), baseline_); }

private:
    qvl_standin::Counters baseline_;
};

}  // namespace qvl::test
