// The cache's life in a game process of its own: what it gives back to the string pool
// when the process ends, and what happens when the Address Library cannot name the
// game's string functions.

#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "CacheTesting.h"
#include "FormTables.h"
#include "GameIds.h"
#include "Log.h"
#include "Scenario.h"
#include "StringPool.h"

using namespace vh::test;
using namespace vh::test::cache;

namespace
{
	std::map<std::string, long long> read_counts(const std::filesystem::path& file)
	{
		std::map<std::string, long long> counts;
		std::istringstream in(read_file(file));
		for (std::string line; std::getline(in, line);) {
			const auto equals = line.find('=');
			if (equals != std::string::npos) {
				counts[line.substr(0, equals)] = std::stoll(line.substr(equals + 1));
			}
		}
		return counts;
	}

	// Caches four forms (one of them with a handle the game left empty), sets some of them
	// again, and then lets the process end normally while the pool writes down every
	// release it gets from then on.
	VH_SCENARIO(cache_exit)
	{
		auto plugin = start_plugin();
		auto& pool = StringPool::get();
		pool.make_null("ExitNothing");

		StandInForm forms[] = { StandInForm(0x00000100), StandInForm(0x00000200), StandInForm(0x00000300),
			StandInForm(0xFFFFFFFF), StandInForm(0xFF000100) };
		form_tables::call_set(0, &forms[0], "ExitFirst");
		form_tables::call_set(1, &forms[1], "ExitShared");
		form_tables::call_set(2, &forms[2], "ExitShared");
		form_tables::call_set(3, &forms[3], "ExitNothing");
		form_tables::call_set(4, &forms[4], "ExitRunTime");  // not cached
		form_tables::call_set(5, &forms[0], "ExitSecond");   // already cached
		form_tables::call_set(6, &forms[1], "ExitShared");   // already cached

		const auto counts = pool.counts();
		std::printf("held %lld underflows %llu\n", static_cast<long long>(counts.held),
			static_cast<unsigned long long>(counts.underflows));
		pool.report_releases_to(std::filesystem::path(argument));
	}

	std::vector<std::uint8_t> library_without(std::uint64_t id)
	{
		auto entries = game_entries();
		std::erase_if(entries, [id](const AddressEntry& entry) { return entry.id == id; });
		return write_v2(entries);
	}

	// Installs with an Address Library that lacks one of the string functions, answers a
	// query, then sets an editor ID.
	VH_SCENARIO(cache_missing_string_function)
	{
		HostOptions options;
		options.address_library_bytes = library_without(std::stoull(std::string(argument.begin(), argument.end())));
		auto plugin = start_plugin(cache_on_ini, true, std::move(options));
		StandInForm form(0x00000777);
		std::printf("query [%s]\n", form_tables::call_get(0, &form));
		std::fflush(stdout);
		form_tables::call_set(0, &form, "NeverCached");
		std::printf("set returned\n");
	}
}

TEST(CacheLifetime, EveryStoredHandleIsReleasedOnceWhenTheProcessEnds)
{
	const auto report = fresh_dir(L"vh-cache-exit") / L"releases.txt";
	const auto child = run_scenario("cache_exit", report.wstring());
	ASSERT_EQ(child.exit_code, 0u) << child.output;
	EXPECT_NE(child.output.find("held 3 underflows 0"), std::string::npos) << child.output;

	const auto counts = read_counts(report);
	ASSERT_FALSE(counts.empty()) << "the pool never heard from the plugin while the process ended";
	// Four cached FormIDs: four handles, one of them without an entry, each given back once.
	EXPECT_EQ(counts.at("releases"), 4);
	EXPECT_EQ(counts.at("null_releases"), 1);
	EXPECT_EQ(counts.at("makes"), 0);
	EXPECT_EQ(counts.at("held"), 0);
	EXPECT_EQ(counts.at("underflows"), 0);
	EXPECT_EQ(counts.at("dirty_makes"), 0);
}

namespace
{
	class CacheMissingStringFunction : public testing::TestWithParam<std::uint64_t>
	{
	};
}

TEST_P(CacheMissingStringFunction, InstallsAndAnswersThenEndsTheGameAtTheFirstStore)
{
	if (address_library_shared()) {
		GTEST_SKIP() << "this process already shares the Address Library mapping, which the child would read";
	}
	const auto id = GetParam();
	const auto child = run_scenario("cache_missing_string_function", std::to_wstring(id));

	EXPECT_EQ(child.exit_code, 1u) << child.output;
	EXPECT_NE(child.output.find("query []"), std::string::npos) << child.output;
	EXPECT_EQ(child.output.find("set returned"), std::string::npos) << child.output;

	const std::wstring message = L"Failed to find offset for Address Library ID!\nInvalid ID: " + std::to_wstring(id) +
		L"\nGame Version: 1.15.216.0";
	ASSERT_EQ(child.boxes.size(), 1u);
	const auto& text = child.boxes.front().text;
	ASSERT_GE(text.size(), message.size());
	EXPECT_EQ(text.substr(text.size() - message.size()), message);

	bool installed = false;
	for (const auto& line : child.log) {
		installed = installed || line.ends_with("\tInstalled editorID cache");
	}
	EXPECT_TRUE(installed);
}

INSTANTIATE_TEST_SUITE_P(Ids, CacheMissingStringFunction, testing::Values(47386u, 139340u));
