// The generation noise against values from tests/reference/pocket_tts_noise.py, an implementation
// written separately from the same description (MT19937, polar method, per-step reset, clamp redraw).
#include <vector>

#include <gtest/gtest.h>

#include "models/pocket_tts/flow_noise.h"

namespace engine::models::pocket_tts {
namespace {

TEST(FlowNoise, MatchesTheReferenceValueForValue) {
    FlowNoiseGenerator clamped(1234);
    // Two steps of five values at temperature 0.7, clamp 1.0: the second step starts a fresh pair.
    EXPECT_EQ(clamped.next_step(5, 0.7f, 1.0f),
              (std::vector<float>{-0.008806850761175156f, 0.9682318568229675f, 0.3719801604747772f,
                                  -0.947778582572937f, 0.5634942650794983f}));
    EXPECT_EQ(clamped.next_step(5, 0.7f, 1.0f),
              (std::vector<float>{0.39837735891342163f, 0.3092469274997711f, -0.5980648994445801f,
                                  -0.3892923593521118f, -0.7199034094810486f}));
    // Without a clamp (0 or below) values beyond one standard deviation stay.
    FlowNoiseGenerator plain(7);
    EXPECT_EQ(plain.next_step(6, 1.0f, -1.0f),
              (std::vector<float>{-0.6915284991264343f, 1.0692931413650513f, 0.37795957922935486f,
                                  -0.04867778345942497f, -0.3456558287143707f, 1.7390931844711304f}));
}

TEST(FlowNoise, ClampRedrawsAndEqualSeedsRepeat) {
    FlowNoiseGenerator first(99);
    FlowNoiseGenerator second(99);
    for (int step = 0; step < 50; ++step) {
        const std::vector<float> values = first.next_step(32, 4.0f, 0.5f);
        ASSERT_EQ(values.size(), 32u);
        for (float v : values) {
            ASSERT_LE(v, 0.5f);
            ASSERT_GE(v, -0.5f);
        }
        ASSERT_EQ(values, second.next_step(32, 4.0f, 0.5f));
    }
}

}  // namespace
}  // namespace engine::models::pocket_tts
