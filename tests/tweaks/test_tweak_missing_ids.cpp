// An ID missing from the Address Library ends the game with the fatal report, at the
// moment the tweak first needs it: tables and call sites while installing, game
// functions on the first call that reaches them. What ran before stays done.

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "GameIds.h"
#include "Scenario.h"
#include "TweakGame.h"
#include "TweakTesting.h"

using namespace vh::test;
using namespace vh::test::game;

namespace
{
	void step(const char* name)
	{
		std::printf("%s\n", name);
		std::fflush(stdout);
	}

	// Starts the plugin with one ID left out of the Address Library, then pays a fine,
	// picks up something that is not a book and picks up a read book, saying after each
	// step that it came back.
	VH_SCENARIO(tweak_missing_id)
	{
		const auto missing = std::stoull(argument);
		auto entries = game_entries();
		std::erase_if(entries, [&](const AddressEntry& entry) { return entry.id == missing; });

		HostOptions options;
		options.base_ini = "[Fixes]\r\nbCacheEditorIDs = false\r\n";
		options.address_library_bytes = write_v2(entries);
		StandInHost host(std::move(options));
		if (!host.load()) {
			step("load failed");
			return;
		}
		host.post_load();
		step("installed");

		int payer = 0;
		pay_fine_through_table(&payer, 1, true, false);
		step("paid");

		auto notABook = make_book_reference({});
		notABook->base.formType = 0x22;
		pick_up_through_table(&payer, &notABook->reference, 0, false);
		step("nonbook");

		const auto readBook = make_book_reference({});
		pick_up_through_table(&payer, &readBook->reference, 0, false);
		step("readbook");
	}

	std::string last_line(const std::string& output)
	{
		std::string last;
		std::size_t begin = 0;
		while (begin < output.size()) {
			auto end = output.find('\n', begin);
			if (end == std::string::npos) {
				end = output.size();
			}
			auto line = output.substr(begin, end - begin);
			if (!line.empty() && line.back() == '\r') {
				line.pop_back();
			}
			if (!line.empty()) {
				last = line;
			}
			begin = end + 1;
		}
		return last;
	}

	struct MissingCase
	{
		std::uint64_t id;
		const char* lastStep;          // the last step that came back ("" for none)
		std::size_t installLines;      // tweak lines logged before the end
	};

	class MissingId : public testing::TestWithParam<MissingCase>
	{
	protected:
		// The Address Library's shared mapping outlives a child while this process holds
		// it, so children with a different library must not follow a load in this process.
		void SetUp() override
		{
			if (tweaks::installed_in_this_process()) {
				GTEST_SKIP() << "the plugin is already loaded in this process";
			}
		}
	};

	TEST_P(MissingId, EndsTheGameWhenFirstNeeded)
	{
		const auto& c = GetParam();
		const auto child = run_scenario("tweak_missing_id", std::to_wstring(c.id));
		EXPECT_EQ(child.exit_code, 1u) << child.output;

		EXPECT_EQ(last_line(child.output), c.lastStep) << child.output;

		ASSERT_EQ(child.boxes.size(), 1u);
		const std::wstring message = L"Failed to find offset for Address Library ID!\nInvalid ID: " + std::to_wstring(c.id) +
			L"\nGame Version: 1.15.216.0";
		const auto& text = child.boxes[0].text;
		EXPECT_TRUE(text.size() >= message.size() && text.compare(text.size() - message.size(), message.size(), message) == 0)
			<< std::string(text.begin(), text.end());

		const auto messages = tweaks::info_messages(child.log);
		const auto tweaks_line = std::find(messages.begin(), messages.end(), "[TWEAKS]");
		ASSERT_NE(tweaks_line, messages.end());
		EXPECT_EQ(static_cast<std::size_t>(messages.end() - tweaks_line - 1), c.installLines);
	}

	INSTANTIATE_TEST_SUITE_P(Ids, MissingId,
		testing::Values(MissingCase{ 452447, "", 0 }, MissingCase{ 66511, "", 0 }, MissingCase{ 117940, "", 0 },
			MissingCase{ 102774, "", 1 }, MissingCase{ 74695, "", 3 }, MissingCase{ 63482, "installed", 4 },
			MissingCase{ 38742, "paid", 4 }, MissingCase{ 45044, "nonbook", 4 }, MissingCase{ 123862, "nonbook", 4 },
			MissingCase{ 36021, "nonbook", 4 }, MissingCase{ 64271, "nonbook", 4 }),
		[](const testing::TestParamInfo<MissingCase>& info) { return std::to_string(info.param.id); });
}
