/*
 * Checks the description and the busy flag of model states against a table.
 */
#include <string>

#include <gtest/gtest.h>

#include "engine/support/ModelState.h"

using namespace vantor;

TEST(ModelStateTest, DescriptionsAndBusyStates) {
    struct Case {
        ModelState state;
        std::string description;
        bool busy;
    };
    // The prewarm states read as Specializing and Specialized, not as their names suggest, and of
    // each pair only the ongoing state is busy, not the finished one.
    const Case cases[] = {
        {ModelState::unloading, "Unloading", true},     {ModelState::unloaded, "Unloaded", false},
        {ModelState::loading, "Loading", true},         {ModelState::loaded, "Loaded", false},
        {ModelState::prewarming, "Specializing", true}, {ModelState::prewarmed, "Specialized", false},
        {ModelState::downloading, "Downloading", true}, {ModelState::downloaded, "Downloaded", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(description(c.state), c.description);
        EXPECT_EQ(isBusy(c.state), c.busy) << c.description;
    }
}
