// The default camera with its sensor modes' frame duration limits lifted (a board's camera
// module clamps the rate to 56 or 120 frames a second), for tests that ask for frames shorter
// than a board's, or of no duration at all.
#pragma once

constexpr const char *kFastModes = R"({"modeLimits":false})";
