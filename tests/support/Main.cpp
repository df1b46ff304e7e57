// main() of every game test program: either one child scenario, or the test suite.
#include <gtest/gtest.h>

#include "Scenario.h"

int main(int argc, char** argv)
{
	if (vh::test::run_scenario_from_command_line(argc, nullptr)) {
		return 0;
	}
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
