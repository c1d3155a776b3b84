// One scale for every bound the tests wait with. A sanitizer build runs the camera several times slower, and
// on a busy two-core machine slower again; a bound that names the time an event may take must hold there
// too. The test command configures each build tree with its scale (CAMERA_TEST_TIME_SCALE in CMake, which
// also scales ctest's limits and the end-to-end cases' own); the plain tree keeps 1.
#pragma once

// The scale of this build tree's tests.
int test_time_scale(void);
// ms on this tree's scale: what a bound of ms milliseconds for the plain build on a quiet machine becomes.
int test_ms(int ms);
// The same, kept below limit_ms: a bound that guards a product's figure must fail where the product
// breaks it, however slow the build (limit_ms is what a broken product would take).
int test_ms_below(int ms, int limit_ms);
