// Start-up faults on a player's machine that end the game with a report: the Address
// Library file locked by another program, a host with no trampoline for the plugin, or one
// that hands out memory beyond the reach of the game's code.

#include <regex>

#include <gtest/gtest.h>

#include "Host.h"
#include "Log.h"
#include "Scenario.h"

using namespace vh::test;

VH_SCENARIO(address_library_locked)
{
	StandInHost host;
	const auto file = host.plugin_dir() / L"versionlib-1-15-216-0.bin";
	// Another program holds the file open with no sharing.
	const HANDLE lock = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
	std::printf("locked=%d\n", lock != INVALID_HANDLE_VALUE ? 1 : 0);
	std::fflush(stdout);
	host.load();
	host.post_load();
}

VH_SCENARIO(no_trampoline_interface)
{
	HostOptions options;
	options.trampoline_version = -1;
	StandInHost host(options);
	host.load();
	host.post_load();
}

VH_SCENARIO(trampoline_out_of_reach)
{
	HostOptions options;
	options.trampoline_pool = TrampolinePool::far_away;
	StandInHost host(options);
	host.load();
	std::printf("block=%p\n", host.trampoline_block);
	std::fflush(stdout);
	host.post_load();
}

struct StartupFault
{
	const char* scenario;
	const char* box;      // a regular expression over the whole box text
	const char* logged;   // what the last log line ends with
};

class StartupFaults : public testing::TestWithParam<StartupFault>
{};

TEST_P(StartupFaults, EndTheGameWithTheirReport)
{
	const auto& c = GetParam();
	const auto child = run_scenario(c.scenario);
	EXPECT_EQ(child.exit_code, 1u) << child.output;
	ASSERT_EQ(child.boxes.size(), 1u) << child.output;
	const auto& box = child.boxes[0];
	EXPECT_EQ(box.caption, L"Varnhollow.dll");
	const std::string text(box.text.begin(), box.text.end());
	EXPECT_TRUE(std::regex_match(text, std::regex(c.box))) << text;
	ASSERT_FALSE(child.log.empty());
	EXPECT_NE(child.log.back().find(c.logged), std::string::npos) << child.log.back();
}

INSTANTIATE_TEST_SUITE_P(Faults, StartupFaults,
	testing::Values(
		StartupFault{ "address_library_locked",
			R"(REL/IDDB/IDDB\.cpp\(\d+\): Failed to open Address Library file!\nPath: .*versionlib-1-15-216-0\.bin\n)"
			R"(Another program holds the file open: close that program, then start the game again\.)",
			"then start the game again." },
		StartupFault{ "no_trampoline_interface",
			R"(REL/Trampoline/Trampoline\.cpp\(\d+\): Failed to handle allocation request\nAllocate Size: 14\nFree Size: 0)",
			"Free Size: 0" },
		StartupFault{ "trampoline_out_of_reach", R"(REL/Relocation\.cpp\(\d+\): [^\n]*reach[\s\S]*)", "" }),
	[](const auto& info) { return std::string(info.param.scenario); });
