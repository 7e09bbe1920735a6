// Shared main of the test executables: brings the runtime up when the
// library's own start-up has not done so, then runs the tests.
#include <gtest/gtest.h>

#include "zul/zul_base.h"

int main(int argc, char **argv) {
	::testing::InitGoogleTest(&argc, argv);
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	if (zul_global_iop_id_lock == nullptr)
		zul_init();
	return RUN_ALL_TESTS();
}
